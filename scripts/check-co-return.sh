#!/usr/bin/env bash
# Finds `co_return` of a data member or of a member reached through a pointer.
# QCoro's promise takes such an lvalue by forwarding reference and moves from
# it, so the object keeps an emptied member; return a copy instead:
#   co_return std::optional<QString>(m_cached);   or   const auto copy = m_x; co_return copy;
# Usage: scripts/check-co-return.sh [paths...]   (default: src tests bench fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
paths=("$@")
[ ${#paths[@]} -eq 0 ] && paths=(src tests bench fuzz)
existing=()
for p in "${paths[@]}"; do [ -e "$p" ] && existing+=("$p"); done
# A member (m_x, this->x) or a pointer's member (p->x, (*p).x), possibly
# dereferenced or followed by further member accesses, with no call at the end.
pattern='co_return\s+\**\s*(this->\w+|m_\w+|\w+->\w+|\(\*\w+\)\.\w+)((\.|->)\w+)*\s*;'
if hits=$(grep -rnP --include='*.cpp' --include='*.h' "$pattern" "${existing[@]}"); then
    echo "co_return of a member moves it out of its object; return a copy:" >&2
    echo "$hits" >&2
    exit 1
fi
echo "co_return check: no member returned by move"
