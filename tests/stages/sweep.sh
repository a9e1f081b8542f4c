# shellcheck shell=bash
# sweep VAR=VALUE: ends every process whose environment holds VAR=VALUE,
# SIGTERM first and SIGKILL for what is left, until none is. The caller's
# own environment must not hold it (it is exported after the caller
# started), so neither the caller nor a subshell of it is ended.
sweep() {
    local tag=$1 pass file pid found
    for pass in 1 2 3 4 5 6 7 8 9 10 11 12; do
        found=()
        for file in /proc/[0-9]*/environ; do
            pid=${file#/proc/}
            pid=${pid%/environ}
            [[ $pid != "$$" && $pid != "$BASHPID" ]] || continue
            grep -qzxF -- "$tag" "$file" 2>/dev/null && found+=("$pid")
        done
        ((${#found[@]})) || return 0
        if ((pass < 4)); then
            kill -TERM "${found[@]}" 2>/dev/null
        else
            kill -KILL "${found[@]}" 2>/dev/null
        fi
        sleep 1
    done
    return 1
}
