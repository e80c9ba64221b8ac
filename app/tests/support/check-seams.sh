#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# check-seams.sh SYMBOLS OBJECT...
#
# That every link-time seam (-Wl,--wrap=SYMBOL) around a function of the modules' own objects still sees the
# calls it is there for. The linker redirects only undefined references: a call inside the object file that
# defines the function goes straight to it, and a static function cannot be wrapped at all. So for each
# SYMBOL (separated by commas or semicolons) that one of the OBJECTs defines, this fails when
#   - the defining object refers to the symbol itself (a call or an address taken there bypasses the seam),
#   - the symbol is local (static) there, or
#   - no other OBJECT refers to it (the seam sees no call of the modules' code).
# Symbols that no OBJECT defines (the C library's, libobs's) are reached only across files and are skipped.
# OBJECT arguments may be lists separated by semicolons, as CMake's $<TARGET_OBJECTS:...> gives them.
set -eu

if [ $# -lt 2 ]; then
	echo "usage: $0 SYMBOLS OBJECT..." >&2
	exit 2
fi
symbols=$(printf '%s' "$1" | tr ',;' '  ')
shift
objects=$(printf '%s\n' "$@" | tr ';' '\n' | sed '/^$/d')

# Every object's symbols once, as lines "OBJECT NAME TYPE".
table=$(for object in $objects; do nm -P "$object" | awk -v object="$object" '{ print object, $1, $2 }'; done)

# The type letter that nm gives SYMBOL in OBJECT, or nothing.
symbol_type() {
	printf '%s\n' "$table" | awk -v name="$1" -v object="$2" '$1 == object && $2 == name { print $3; exit }'
}

# The relocations against SYMBOL in OBJECT's sections other than debug information.
own_references() {
	readelf -rW "$2" | awk -v name="$1" '
		/^Relocation section/ { debug = ($3 ~ /debug/) ; next }
		!debug && $5 == name { count++ }
		END { print count + 0 }'
}

failed=0
checked=0
for symbol in $symbols; do
	definer=""
	callers=0
	for object in $objects; do
		case "$(symbol_type "$symbol" "$object")" in
		T | W | D | B | R) definer=$object ;;
		t | d | b | r)
			echo "FAIL $symbol is static in $object: --wrap cannot reach it" >&2
			failed=1
			;;
		U) callers=$((callers + 1)) ;;
		esac
	done
	[ -n "$definer" ] || continue
	checked=$((checked + 1))
	inside=$(own_references "$symbol" "$definer")
	if [ "$inside" -ne 0 ]; then
		echo "FAIL $symbol is used inside $definer, which defines it: --wrap does not see that use;" \
			"keep the function in another file than its callers" >&2
		failed=1
	fi
	if [ "$callers" -eq 0 ]; then
		echo "FAIL no other object refers to $symbol (defined in $definer): its seam sees no call" >&2
		failed=1
	fi
	[ "$inside" -ne 0 ] || [ "$callers" -eq 0 ] || echo "ok $symbol: defined in $(basename "$definer"), used from $callers other object(s)"
done

if [ "$failed" -ne 0 ]; then
	exit 1
fi
echo "$checked wrapped function(s) of the modules' objects checked"
