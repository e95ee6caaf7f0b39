#!/usr/bin/env bash
# The bash completion of drellic-img, run under compgen as bash runs it: the
# commands, each command's options, the files and folders they take, and
# every option that drellic-img --help lists.
# Usage: tests/completion_img_test.sh COMPLETION_FILE DRELLIC_IMG_BINARY
set -uo pipefail
completion=$1 program=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
source "$completion"
# The words are given whole, as bash gives them when = and : do not break
# words; tests/completion_terminal_test.sh types Tab into a bash that splits
# there.
COMP_WORDBREAKS=$' \t\n"\'><;|&('

failures=0
offered() {
  COMP_WORDS=(drellic-img "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _drellic_img
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
# complete_as EXPECTED WORD... : the last WORD is the one being completed.
complete_as() {
  local expected=$1 got
  shift
  got=$(offered "$@" | paste -sd' ')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: drellic-img $*<TAB>: expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}

mkdir "$work/plain" "$work/pool"
touch "$work/keys.txt" "$work/a.img"
complete_as "check convert" c
complete_as "--json" info --js
complete_as "--decrypt" convert --dec
complete_as "" info --dec
complete_as "$work/keys.txt" convert --key-file "$work/k"
complete_as "-" check --key-file -
complete_as "$work/plain $work/pool" convert --output-dir "$work/p"
complete_as "X Y" check --v10 ""
complete_as "C" info --letter c
complete_as "$work/a.img" info "$work/a"
complete_as "$work/keys.txt" convert --key-file = "$work/k"
complete_as "$work/plain $work/pool" convert --output-dir = "$work/p"
complete_as "X Y" check --v10 = ""
complete_as "$work/a.img" info -- "$work/a"
complete_as "" info -- --js

# Every option that --help lists is offered by one command or another.
while read -r option; do
  found=
  for command in info check convert resume mount; do
    offered "$command" "$option" | grep -qxF -- "$option" && found=yes
  done
  [ "$option" = --version ] && offered "$option" | grep -qxF -- "$option" && found=yes
  [ -n "$found" ] || {
    echo "FAIL: $option is not offered" >&2
    failures=$((failures + 1))
  }
done < <("$program" --help | grep -oE '(^|[ ,(|])--?[a-z][-a-z0-9]*' | sed -E 's/^[ ,(|]//' | sort -u)

[ "$failures" -eq 0 ] || exit 1
echo "ok"
