# SPDX-License-Identifier: GPL-2.0-or-later
# What a module tells the host about itself: its name, description and version, as the host's plug-in list
# shows them (OBS 32's Plugin Manager) and as the module logs them at load. Each module states them once, in
# its CMakeLists.txt; the version is the project's. From them come
#   - <binary dir>/module-info.h, for the module's code: MORVASK_MODULE_FILE, MORVASK_MODULE_NAME,
#     MORVASK_MODULE_DESCRIPTION and MORVASK_VERSION (obs_module_name, obs_module_description, the load line);
#   - <binary dir>/manifest.json, the host's module metadata file (id, display name, description, version),
#     which OBS 32 reads from the module's data folder: the version shows only from there;
#   - the variables MODULE_ID, MODULE_NAME and MODULE_MANIFEST in the caller's scope (the bundle's Info.plist
#     and the install rules take them).
set(MORVASK_MODULE_INFO_DIR "${CMAKE_CURRENT_LIST_DIR}")

# morvask_module_info(<module target> <objects target> ID <identifier> NAME <name> DESCRIPTION <text>)
function(morvask_module_info target objects)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ID;NAME;DESCRIPTION" "")
  set(MODULE_FILE "${target}")
  set(MODULE_ID "${arg_ID}")
  set(MODULE_NAME "${arg_NAME}")
  set(MODULE_DESCRIPTION "${arg_DESCRIPTION}")
  foreach(text IN ITEMS "${MODULE_NAME}" "${MODULE_DESCRIPTION}")
    if(text MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${target}: no quotes or backslashes in a module's name or description: ${text}")
    endif()
  endforeach()
  configure_file("${MORVASK_MODULE_INFO_DIR}/module-info.h.in" "${CMAKE_CURRENT_BINARY_DIR}/module-info.h" @ONLY)
  configure_file("${MORVASK_MODULE_INFO_DIR}/manifest.json.in" "${CMAKE_CURRENT_BINARY_DIR}/manifest.json" @ONLY)
  target_include_directories(${objects} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")
  set(MODULE_ID "${MODULE_ID}" PARENT_SCOPE)
  set(MODULE_NAME "${MODULE_NAME}" PARENT_SCOPE)
  set(MODULE_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/manifest.json" PARENT_SCOPE)
endfunction()

# morvask_module_locales(<variable> <data folder in the build tree>)
#   The module's texts by locale, data/locale/<locale>.ini beside the caller's CMakeLists.txt, which the host
#   reads for obs_module_text from the module's data folder: the files in <variable>, and each copied into
#   <data folder>/locale/, so that a host loading the module from the build tree finds them beside it as an
#   installed module has them (the tests' host passes <module folder>/data).
function(morvask_module_locales var build_data_dir)
  file(GLOB locales CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/data/locale/*.ini")
  if(NOT locales)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: no data/locale/*.ini")
  endif()
  foreach(locale IN LISTS locales)
    get_filename_component(name "${locale}" NAME)
    configure_file("${locale}" "${build_data_dir}/locale/${name}" COPYONLY)
  endforeach()
  set(${var} ${locales} PARENT_SCOPE)
endfunction()
