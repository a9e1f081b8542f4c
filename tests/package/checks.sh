# shellcheck shell=bash
# What the package checks share. Sourced.
#   tap_check NAME COMMAND...  runs COMMAND, prints ok or not ok and, on
#                              failure, what it said (tests/lib/tap.sh)
#   tap_summary LABEL          prints the count; fails if any check failed
#   programs                   the programs the packages ship, from the list
#                              at the top of the tree
# shellcheck source=tests/lib/tap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/tap.sh"
# shellcheck disable=SC2034 # for the scripts that source this
mapfile -t programs < <(sed -n 's/^\([a-z][a-z-]*\) .*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../programs")
