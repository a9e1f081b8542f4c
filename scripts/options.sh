# shellcheck shell=bash
# How every user-facing script reads its command line, so that they all
# behave alike: a script declares its usage and options once, and the reader
# takes the options in any order, before or among the other arguments (CMake
# -D settings, stage patterns, tally values). Sourced.
#   options_usage SYNOPSIS [LINE...]
#       the usage's first line (after "usage: ") and the lines that say what
#       the script does
#   option NAME[=VALUE] VAR HELP
#       an option: --arch=ARCH sets arch to the word after it (or after
#       "="), -j=N sets jobs from "-j 4" or "-j4"; a NAME alone is a switch,
#       which sets VAR to true (false until then). VAR keeps the value it has
#       until the option is given, so the script sets its default first
#   options_rest PATTERN NAME HELP
#       the other arguments the script takes, by a glob PATTERN that they
#       match, e.g. '-D?*'; NAME and HELP go in the usage. Several patterns
#       take several kinds of argument; one with NAME "" is not listed
#   options_read "$@"
#       reads the arguments; the ones that options_rest takes, in their
#       order, are left in the array options_args. "--" ends the options:
#       every word after it goes to options_args.
# -h and --help print the usage on standard output and exit 0. An unknown
# option, a missing value or an argument the script does not take print what
# is wrong and the usage on standard error, and exit 2.

# shellcheck source=scripts/sbin-path.sh
source "$(dirname "${BASH_SOURCE[0]}")/sbin-path.sh"

# Every user-facing script lives in scripts/, and is named so.
_options_script=scripts/${0##*/}
_options_synopsis=
_options_about=()
_options_names=()
_options_vars=()
_options_values=()
_options_help=()
_options_rest=()
_options_rest_help=()

options_usage() {
    _options_synopsis=$1
    shift
    _options_about=("$@")
}

option() {
    local name=${1%%=*} value='' var=$2
    [[ $1 == *=* ]] && value=${1#*=}
    _options_names+=("$name")
    _options_vars+=("$var")
    _options_values+=("$value")
    _options_help+=("$3")
    if [[ -z $value ]]; then
        printf -v "$var" false
    elif [[ -z ${!var+set} ]]; then
        printf -v "$var" ''
    fi
}

options_rest() {
    _options_rest+=("$1")
    [[ -z $2 ]] || _options_rest_help+=("$(printf '  %-18s %s' "$2" "$3")")
}

options_print_usage() {
    local i left
    echo "usage: $_options_script $_options_synopsis"
    ((${#_options_about[@]} == 0)) || printf '%s\n' "${_options_about[@]}"
    echo "options:"
    printf '  %-18s %s\n' "-h, --help" "print this and exit"
    for i in "${!_options_names[@]}"; do
        left=${_options_names[i]}${_options_values[i]:+ ${_options_values[i]}}
        printf '  %-18s %s\n' "$left" "${_options_help[i]}"
    done
    ((${#_options_rest_help[@]} == 0)) || printf '%s\n' "${_options_rest_help[@]}"
}

_options_fail() {
    echo "$_options_script: $1" >&2
    options_print_usage >&2
    exit 2
}

# _options_takes WORD: whether options_rest takes WORD.
_options_takes() {
    local pattern
    for pattern in "${_options_rest[@]}"; do
        # shellcheck disable=SC2053 # a glob, on purpose
        [[ $1 == $pattern ]] && return 0
    done
    return 1
}

options_read() {
    options_args=()
    local arg i name found
    while (($#)); do
        arg=$1
        shift
        case $arg in
            -h | --help) options_print_usage; exit 0 ;;
            --) options_args+=("$@"); return 0 ;;
        esac
        found=false
        for i in "${!_options_names[@]}"; do
            name=${_options_names[i]}
            if [[ -z ${_options_values[i]} ]]; then
                [[ $arg == "$name" ]] || continue
                printf -v "${_options_vars[i]}" true
            elif [[ $arg == "$name" ]]; then
                (($#)) || _options_fail "$name needs a value, ${_options_values[i]}"
                printf -v "${_options_vars[i]}" '%s' "$1"
                shift
            elif [[ $name == --* && $arg == "$name="* ]]; then
                printf -v "${_options_vars[i]}" '%s' "${arg#"$name="}"
            elif [[ $name != --* && $arg == "$name"?* ]]; then
                printf -v "${_options_vars[i]}" '%s' "${arg#"$name"}"
            else
                continue
            fi
            found=true
            break
        done
        $found && continue
        _options_takes "$arg" && { options_args+=("$arg"); continue; }
        if [[ $arg == -* ]]; then
            _options_fail "unknown option '$arg'"
        fi
        _options_fail "unexpected argument '$arg'"
    done
}
