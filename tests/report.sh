# Sourced by the test scripts: set script_name first.
# shellcheck shell=bash
: "${script_name:?set script_name before sourcing report.sh}"

say() { printf '%s: %s\n' "$script_name" "$*" >&2; }

# A machine without what a test needs skips it (exit 77, which CTest shows as
# skipped), except under CI, which must run every test.
skip() {
    if [ "${CI:-}" = true ]; then
        say "cannot run under CI: $*"
        exit 1
    fi
    say "skipped: $*"
    exit 77
}
