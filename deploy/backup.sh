#!/bin/bash
# Backs up the storefront's database into BACKUP_DIR, verifies the copy, and keeps the newest
# BACKUP_KEEP backups. Settings from the environment (the systemd unit reads them from
# /etc/storefront/storefront.env, then /etc/storefront/backup.env):
#   DATABASE_URL   sqlite:PATH, sqlite:///ABSOLUTE/PATH or postgres://... (as the storefront's)
#   BACKUP_DIR     where backups go (default /var/backups/storefront)
#   BACKUP_KEEP    how many verified backups to keep (default 14)
# A backup is written under a temporary name, checked, and only then named
# storefront-<UTC time>.db or .dump: a failed or unverified one never looks like a backup.
# Exits non-zero, with one line on standard error, on any failure.
set -eu
umask 0077

url=${DATABASE_URL:-}
dir=${BACKUP_DIR:-/var/backups/storefront}
keep=${BACKUP_KEEP:-14}
stamp=$(date -u +%Y%m%dT%H%M%SZ)
partial=

fail() {
    echo "storefront backup: $*" >&2
    exit 1
}
cleanup() {
    if [ -n "$partial" ]; then
        rm -f -- "$partial" "$partial-wal" "$partial-shm" "$partial-journal"
    fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

case $keep in
    '' | *[!0-9]* | 0) fail "BACKUP_KEEP must be a whole number from 1 up: $keep" ;;
esac
mkdir -p -- "$dir" || fail "cannot make $dir"

case $url in
    sqlite:*)
        path=${url#sqlite:}
        case $path in //*) path=${path#//} ;; esac
        [ -s "$path" ] || fail "$path: no such database, or it is empty"
        final=$dir/storefront-$stamp.db
        partial=$final.partial
        # .backup copies a consistent database while the storefront writes to it (WAL).
        out=$(sqlite3 -bail "$path" ".timeout 10000" ".backup '$partial'" 2>&1) ||
            fail "$path: .backup failed: $out"
        [ -s "$partial" ] || fail "$path: the backup came out empty"
        # A single file that restores as it is: the copy leaves WAL mode (the storefront
        # turns it on again when it opens the file).
        out=$(sqlite3 -bail "$partial" "PRAGMA journal_mode=DELETE" 2>&1) ||
            fail "the backup does not open: $out"
        check=$(sqlite3 -readonly "$partial" "PRAGMA integrity_check" 2>&1) ||
            fail "the backup does not open: $check"
        [ "$check" = ok ] || fail "the backup fails its integrity check: $check"
        ;;
    postgres://* | postgresql://*)
        final=$dir/storefront-$stamp.dump
        partial=$final.partial
        # The password goes to pg_dump in its environment, never on its command line, where
        # any local user could read it.
        pass=$(printf '%s' "$url" | sed -n 's|^[a-z]*://[^:/@?]*:\([^@/?]*\)@.*|\1|p')
        bare=$(printf '%s' "$url" | sed 's|^\([a-z]*://[^:/@?]*\):[^@/?]*@|\1@|')
        if [ -n "$pass" ]; then
            export PGPASSWORD
            PGPASSWORD=$(printf '%b' "$(printf '%s' "$pass" | sed 's/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')")
        fi
        out=$(pg_dump --format=custom --file="$partial" --dbname="$bare" 2>&1) ||
            fail "pg_dump failed: $out"
        [ -s "$partial" ] || fail "the dump came out empty"
        out=$(pg_restore --list "$partial" 2>&1 >/dev/null) ||
            fail "the dump does not read back: $out"
        ;;
    '')
        fail "DATABASE_URL is not set: a store in memory has nothing to back up"
        ;;
    *)
        fail "DATABASE_URL names no database this script knows (sqlite: or postgres://)"
        ;;
esac

mv -- "$partial" "$final"
partial=
echo "storefront backup: $final ($(wc -c <"$final") bytes, verified)"

# The newest BACKUP_KEEP stay; the names sort by time.
ls -1 -- "$dir" | grep -E '^storefront-[0-9]{8}T[0-9]{6}Z\.(db|dump)$' | sort -r |
    tail -n +$((keep + 1)) | while read -r old; do
    rm -f -- "$dir/$old"
done
