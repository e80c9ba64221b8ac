# SPDX-License-Identifier: GPL-2.0-or-later
# The Info.plist of a plug-in bundle for the host on macOS. Both modules' bundles come from
# the one template, and the Linux build stages the source's bundle from it too, so that the
# layout is checked where the tests run.
set(MORVASK_PLIST_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in")

# morvask_info_plist(<output file> <executable name> <bundle identifier> <display name>)
function(morvask_info_plist output executable identifier name)
  set(BUNDLE_EXECUTABLE "${executable}")
  set(BUNDLE_IDENTIFIER "${identifier}")
  set(BUNDLE_NAME "${name}")
  configure_file("${MORVASK_PLIST_TEMPLATE}" "${output}" @ONLY)
endfunction()
