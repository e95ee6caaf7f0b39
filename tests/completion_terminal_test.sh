#!/usr/bin/env bash
# The bash completions of drellic and drellic-img as a person meets them: Tab
# typed into an interactive bash in tmux, which splits the line into words at
# = and : as bash does. Each case types a line, then Tab, and waits for the
# line that the completion leaves; once with bash-completion loaded, once
# with the completion files alone.
# Usage: tests/completion_terminal_test.sh DRELLIC_COMPLETION DRELLIC_IMG_COMPLETION
set -uo pipefail
drellic_completion=$(realpath "$1") img_completion=$(realpath "$2")
command -v tmux >/dev/null || { echo "tmux missing: skipped"; exit 77; }
bash_completion=/usr/share/bash-completion/bash_completion
[ -f "$bash_completion" ] || { echo "bash-completion missing: skipped"; exit 77; }
work=$(mktemp -d) || exit 1
socket=$work/tmux.sock
stop_tmux() {  # and wait until the server has gone with its socket
  local i
  tmux -S "$socket" kill-server 2>/dev/null
  for ((i = 0; i < 100; i++)); do [ -e "$socket" ] || break; sleep 0.05; done
}
trap 'stop_tmux; rm -rf "$work"' EXIT
failures=0

mkdir "$work/state" "$work/plain"
touch "$work/floppy.img" "$work/disk:2.img" "$work/keys.txt"

screen_line() {  # the pane's last line that is not empty, without trailing blanks
  tmux -S "$socket" capture-pane -p -t t | sed -e 's/ *$//' -e '/^$/d' | tail -1
}
wait_line() {  # EXPECTED: waits (at most 10 s) until the last line is EXPECTED
  local i
  for ((i = 0; i < 1000; i++)); do
    [ "$(screen_line)" = "$1" ] && return 0
    sleep 0.01
  done
  return 1
}
wait_prompt() { wait_line "T>"; }

# case TYPED EXPECTED: types TYPED, Tab and @; the line must read EXPECTED@.
# The @ shows whether the completion ended the word with a space.
case_() {
  tmux -S "$socket" send-keys -t t -l "$1"
  tmux -S "$socket" send-keys -t t Tab
  tmux -S "$socket" send-keys -t t -l @
  if ! wait_line "T> $2@"; then
    echo "FAIL ($mode): '$1<TAB>' left '$(screen_line)', expected 'T> $2@'" >&2
    failures=$((failures + 1))
  fi
  tmux -S "$socket" send-keys -t t C-u
  wait_prompt || { echo "FAIL ($mode): the line was not cleared" >&2; exit 1; }
}

for mode in bash-completion bare; do
  load="source '$drellic_completion'; source '$img_completion'"
  [ $mode = bash-completion ] && load="source '$bash_completion'; $load"
  stop_tmux
  tmux -S "$socket" -f /dev/null new-session -d -x 200 -y 40 -s t -c "$work" \
    "env -i HOME='$work' TERM=xterm PATH='$PATH' bash --norc --noprofile" || exit 1
  tmux -S "$socket" send-keys -t t -l "PS1='T> '; $load; clear"
  tmux -S "$socket" send-keys -t t Enter
  wait_prompt || { echo "FAIL ($mode): no prompt: $(screen_line)" >&2; exit 1; }

  case_ "drellic -drive if=fl" "drellic -drive if=floppy,"
  case_ "drellic -drive if=floppy,in" "drellic -drive if=floppy,index="
  case_ "drellic -drive if=floppy,index=0,fi" "drellic -drive if=floppy,index=0,file="
  case_ "drellic -drive if=floppy,file=flo" "drellic -drive if=floppy,file=floppy.img "
  case_ "drellic -drive if=ide,file=st" "drellic -drive if=ide,file=state/"
  case_ "drellic -drive file=floppy.img,read" "drellic -drive file=floppy.img,readonly=on"
  case_ "drellic -hda dis" 'drellic -hda disk\:2.img '
  case_ "drellic -drive file=disk:" 'drellic -drive file=disk:2.img '
  case_ "drellic --kestor fl" "drellic --kestor floppy.img "
  case_ "drellic --kestor-i" "drellic --kestor-interface "
  case_ "drellic --kestor-interface c" "drellic --kestor-interface current "
  case_ "drellic --state s" "drellic --state state/"
  case_ "drellic -nod" "drellic -nodefaults "
  case_ "drellic-img conv" "drellic-img convert "
  case_ "drellic-img convert --key-f" "drellic-img convert --key-file "
  case_ "drellic-img convert --key-file ke" "drellic-img convert --key-file keys.txt "
  case_ "drellic-img convert --output-dir pl" "drellic-img convert --output-dir plain/"
  case_ "drellic-img info dis" 'drellic-img info disk\:2.img '
  case_ "drellic-img info disk:" 'drellic-img info disk:2.img '
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
