#!/usr/bin/env bash
# The bash completion of drellic, run under compgen as bash runs it: the
# options, the files and folders they take, the -drive items, and every
# option that drellic --help lists.
# Usage: tests/completion_test.sh COMPLETION_FILE DRELLIC_BINARY
set -uo pipefail
completion=$1 drellic=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
source "$completion"
# The words are given whole, as bash gives them when = and : do not break
# words; tests/completion_terminal_test.sh types Tab into a bash that splits
# there.
COMP_WORDBREAKS=$' \t\n"\'><;|&('

failures=0
# complete EXPECTED WORD... : the last WORD is the one being completed.
complete_as() {
  local expected=$1
  shift
  COMP_WORDS=(drellic "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _drellic
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: drellic $*<TAB>: expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}

mkdir "$work/state" "$work/stuff"
touch "$work/floppy.img" "$work/fat.img"
complete_as "--kestor --kestor-interface" --kes
complete_as "-fda -fdb" -fd
complete_as "-hda -hdachs" -fda x -hda
complete_as "$work/fat.img $work/floppy.img" -fda "$work/f"
complete_as "$work/floppy.img" --hdb "$work/fl"
complete_as "$work/floppy.img" --kestor "$work/flo"
complete_as "$work/state $work/stuff" --state "$work/st"
complete_as "current old" --kestor-interface ""
complete_as "if=floppy,file=" -drive if=floppy,fi
complete_as "index=0,file=$work/floppy.img" -drive "index=0,file=$work/flo"
complete_as "" -hdachs ""
complete_as "" notanoption

# Every option that --help lists is offered.
while read -r option; do
  complete_as "$option" "$option"
done < <("$drellic" --help | grep -E '^  -' | grep -oE '(^|[ ,(])--?[a-z][-a-z]*' |
  sed -E 's/^[ ,(]//' | sort -u | grep -vxE -- '--kestor|-hda|-fda|-hdb|-fdb')
for option in --kestor -hda -fda -hdb -fdb; do
  COMP_WORDS=(drellic "$option") COMP_CWORD=1 COMPREPLY=()
  _drellic
  printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$option" || {
    echo "FAIL: $option is not offered" >&2
    failures=$((failures + 1))
  }
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
