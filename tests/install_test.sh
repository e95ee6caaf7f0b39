#!/usr/bin/env bash
# What `cmake --install` puts in a prefix, and the manual pages it installs:
#   tree      the installed drellic runs (--version), beside its man page and
#             its bash completion, and nothing is installed outside the prefix
#   man       man -l renders every page, and every option of drellic --help
#             is in drellic(1)
# (The Debian package is built and checked by scripts/package.)
# Usage: tests/install_test.sh tree|man BUILD_DIR SOURCE_DIR
set -euo pipefail
mode=$1 build=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

install_into() {
  cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install"
  }
}

# The options that drellic --help lists: the words from a dash on the lines
# that begin with an option ("  -fda FILE, -fdb FILE ...").
help_options() {
  "$1" --help | grep -E '^  -' | grep -oE '(^|[ ,(])--?[a-z][-a-z]*' | sed -E 's/^[ ,(]//' | sort -u
}

case $mode in
  tree)
    prefix=$work/prefix
    install_into "$prefix"
    [ -x "$prefix/bin/drellic" ] || fail "no bin/drellic"
    version=$("$prefix/bin/drellic" --version) || fail "the installed drellic --version failed"
    [[ $version == "drellic "* ]] || fail "--version says: $version"
    [ -f "$prefix/share/man/man1/drellic.1.gz" ] || fail "no share/man/man1/drellic.1.gz"
    [ -f "$prefix/share/bash-completion/completions/drellic" ] || fail "no bash completion"
    # Nothing lands outside the prefix (a destination that is an absolute
    # path would write into the system's own folders).
    while read -r path; do
      [[ $path == "$prefix"/* ]] || fail "installed outside the prefix: $path"
    done <"$build/install_manifest.txt"
    if [ -f "$build/nbdkit/nbdkit-drellic-filter.so" ]; then
      filter=$(find "$prefix/lib" -path '*/nbdkit/filters/nbdkit-drellic-filter.so')
      docs=(README.md man/nbdkit-drellic-filter.1.scd)
      [ -n "$filter" ] || fail "the nbdkit filter is not installed under lib/.../nbdkit/filters"
      # The README and the filter's man page give the path it is loaded by
      # after an install under ~/.local (on x86-64, whose folder they name).
      [ "$(uname -m)" = x86_64 ] || docs=()
      for doc in "${docs[@]}"; do
        grep -qF -- "--filter=\$HOME/.local/${filter#"$prefix"/}" "$source/$doc" ||
          fail "$doc does not give the installed filter's path, \$HOME/.local/${filter#"$prefix"/}"
      done
    fi
    ;;
  man)
    command -v man >/dev/null || fail "man is missing (scripts/install-deps installs man-db)"
    prefix=$work/prefix
    install_into "$prefix"
    for page in drellic.1 drellic-img.1 nbdkit-drellic-filter.1; do
      installed=$prefix/share/man/man1/$page.gz
      [ -f "$installed" ] || fail "$page is not installed"
      LC_ALL=C MANWIDTH=80 man --no-hyphenation -l "$installed" >"$work/$page.txt" 2>"$work/$page.err" ||
        fail "man -l $page failed: $(cat "$work/$page.err")"
      [ ! -s "$work/$page.err" ] || fail "man -l $page warns: $(cat "$work/$page.err")"
      name=${page%.1}
      grep -q '^NAME' "$work/$page.txt" || fail "$page has no NAME section"
      grep -q "^       $name - " "$work/$page.txt" || fail "$page does not name $name"
    done
    # Every option of --help, as a word of its own in the rendered page.
    LC_ALL=C MANWIDTH=1000 man --no-hyphenation --no-justification -l \
      "$prefix/share/man/man1/drellic.1.gz" >"$work/wide.txt"
    count=0
    while read -r option; do
      count=$((count + 1))
      grep -qE -- "(^|[^-a-z])$option([^-a-z]|\$)" "$work/wide.txt" ||
        fail "drellic(1) does not mention $option, which --help lists"
    done < <(help_options "$prefix/bin/drellic")
    [ "$count" -ge 10 ] || fail "only $count options found in --help: the parse is broken"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
