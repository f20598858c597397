#!/bin/sh
# Runs a command under a virtual display of its own, with a private session
# cookie:
#
#   with-display.sh WIDTHxHEIGHTxDEPTH command [arguments...]
#
# The X server picks its display number itself (-displayfd): it takes the
# first number whose sockets it can bind, which no other server can hold at
# the same time, and says the number once it accepts connections. Choosing a
# number by looking for free lock files beforehand (xvfb-run -a) lets two
# runs started at the same moment pick the same one, and one of them then
# speaks to the other's server, which refuses its cookie.
#
# The command's exit status is this script's; when the display cannot be
# started, the status is 1 and the server's own output is shown.
if [ "$#" -lt 2 ]; then
  echo "with-display.sh: usage: with-display.sh WIDTHxHEIGHTxDEPTH command [arguments...]" >&2
  exit 2
fi
screen=$1
shift

dir=$(mktemp -d) || exit 1
server=""
clean_up() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap clean_up EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server takes every cookie of its file, whatever display the entry
# names; the entry for the display it picks is added once the number is known.
cookie=$(mcookie) || exit 1
: >"$dir/auth" || exit 1
xauth -q -f "$dir/auth" add :0 . "$cookie" || exit 1
mkfifo "$dir/number" || exit 1
Xvfb -displayfd 3 -nolisten tcp -auth "$dir/auth" -screen 0 "$screen" 3>"$dir/number" >"$dir/log" 2>&1 &
server=$!
number=""
read -r number <"$dir/number"
case "$number" in
  ''|*[!0-9]*)
    echo "with-display.sh: the virtual display did not start:" >&2
    cat "$dir/log" >&2
    exit 1 ;;
esac
xauth -q -f "$dir/auth" add ":$number" . "$cookie" || exit 1

DISPLAY=":$number" XAUTHORITY="$dir/auth" "$@"
exit $?
