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

# A check that failed: said at once, counted in $failures.
failures=0
fail() {
    say "FAILED: $*"
    failures=$((failures + 1))
}

# The four shares, in order, and the folder each exposes, as the bytes a run
# appends name them: the file that the package ships and the role reads.
shares_file=$(dirname "${BASH_SOURCE[0]}")/../deploy/ansible/collections/ansible_collections/papyrodesk/shares/roles/papyrodesk_shares/files/shares.conf
mapfile -t shares < <(sed -n 's/^\[\(.*\)\]$/\1/p' "$shares_file")
mapfile -t folders < <(sed -n 's/^ *path = //p' "$shares_file")
if [ ${#shares[@]} -ne 4 ] || [ ${#folders[@]} -ne 4 ]; then
    say "cannot read the four shares from $shares_file"
    exit 1
fi
readonly shares folders

# The folder a share exposes.
folder_of() {
    local i
    for i in "${!shares[@]}"; do
        [ "${shares[$i]}" = "$1" ] && printf '%s' "${folders[$i]}" && return
    done
}

# Copies the source tree at $1 into the directory $2: the files git tracks
# and those it does not ignore, or, outside git, everything but the builds.
copy_tree() {
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$1" ls-files -z --cached --others --exclude-standard |
            (cd "$1" && tar --null -cf - -T -) | tar -xf - -C "$2"
    else
        tar -C "$1" --exclude=./build -cf - . | tar -xf - -C "$2"
    fi
}
