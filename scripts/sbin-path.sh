# shellcheck shell=bash
# Debian's PATH for an ordinary user has no sbin folders, yet tools that the
# scripts and tests run as any user live there (modinfo, mke2fs, pivot_root):
# every script that sources this (scripts/options.sh does, and the Debian
# roots' and the guests' code) has them, last, and passes them on to all it
# starts.
case :$PATH: in
    *:/usr/sbin:*) ;;
    *) export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin ;;
esac
