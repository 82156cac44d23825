# Sourced by the wrappers: removes a wrapper's scratch folder at its end.
# A document portal that the session started mounts its file system in the
# runtime folder, and on a busy machine it may not have let it go yet when the
# session has ended: whatever is mounted under the folder is unmounted
# (lazily) first. A folder that still cannot be removed is left behind; it
# never changes the wrapped program's exit status.
remove_scratch() {
    local dir=$1 source mountpoint rest
    while read -r source mountpoint rest; do
        if [[ $mountpoint == "$dir"/* ]]; then
            fusermount3 -u -z "$mountpoint" 2>/dev/null || fusermount -u -z "$mountpoint" 2>/dev/null ||
                umount -l "$mountpoint" 2>/dev/null || true
        fi
    done </proc/self/mounts
    rm -rf "$dir" 2>/dev/null || true
}
