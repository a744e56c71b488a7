# Sourced by the scripts that check a built file with readelf: the check helper, the
# readelf wrapper for $lib, and the checks every file for the device must pass.
export LC_ALL=C  # readelf's labels are translated in other locales
failures=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then echo "ok: $1"
  else printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
re() { readelf -W "$@" "$lib"; }
words() { tr '\n' ' ' | sed 's/ $//'; }

# On ARM: EABI 5 soft-float code for ARMv5TE, with no VFP or NEON.
check_device_code() {
  [ "$(re -h | awk '/Machine:/ { print $2 }')" = ARM ] || return 0
  check "ELF flags say EABI version 5 and soft-float" "Version5 EABI, soft-float ABI" \
    "$(re -h | awk -F', ' '/Flags:/ { print $2 ", " $3 }')"
  check "built for ARMv5TE" "v5TE" "$(re -A | awk '/Tag_CPU_arch:/ { print $2 }')"
  check "no VFP or NEON attributes" "" "$(re -A | grep -E 'VFP|NEON|FP_arch|SIMD|HardFP' | words)"
}

# The closing line and the exit status: whether every check passed.
checks_done() {
  [ $failures = 0 ] && echo "$1 has the expected shape" || echo "$failures check(s) failed"
  [ $failures = 0 ]
}
