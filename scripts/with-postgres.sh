#!/usr/bin/env bash
# Runs a command against a throw-away PostgreSQL 15 server: a new cluster in a temporary folder
# (initdb), the server listening only on a Unix socket in that folder, stopped by its process ID
# and removed afterwards. The command sees the server's connection string (superuser "hushwren",
# database "postgres") in HUSHWREN_TEST_POSTGRES. initdb and the server refuse to run as root, so
# as root they run as the unprivileged "postgres" user of the Debian package.
#
# The cluster is for tests only: fsync is off (the server itself is never killed, only the
# service instances in front of it). HUSHWREN_POSTGRES_DURABLE=1 keeps the defaults (benchmarks).
#
# Where no server can be started the reason is printed and the exit status is 77 (CTest counts the
# test as skipped).
set -uo pipefail

skip() {
    echo "PostgreSQL tests skipped: $*" >&2
    exit 77
}

bindir=""
if command -v pg_config >/dev/null; then bindir=$(pg_config --bindir 2>/dev/null); fi
[ -x "$bindir/postgres" ] || bindir=/usr/lib/postgresql/15/bin
[ -x "$bindir/initdb" ] && [ -x "$bindir/postgres" ] || skip "no PostgreSQL server programs (install postgresql-15)"

dir=$(mktemp -d "${TMPDIR:-/tmp}/hushwren-pg.XXXXXX") || skip "cannot create a temporary folder"
as=()
if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || skip "running as root and there is no \"postgres\" user to run the server as"
    chown postgres: "$dir" || skip "cannot hand the temporary folder to the postgres user"
    as=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
chmod 700 "$dir"

server=0
cleanup() {
    if [ "$server" -gt 0 ] && kill -0 "$server" 2>/dev/null; then
        kill -INT "$server" 2>/dev/null
        for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! "${as[@]}" "$bindir/initdb" -D "$dir/data" -U hushwren -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    skip "initdb failed"
fi

settings=(-c listen_addresses= -c unix_socket_directories="$dir" -c max_connections=200 -c log_min_messages=warning)
if [ "${HUSHWREN_POSTGRES_DURABLE:-0}" != 1 ]; then
    settings+=(-c fsync=off -c full_page_writes=off)
fi
"${as[@]}" "$bindir/postgres" -D "$dir/data" "${settings[@]}" >"$dir/server.log" 2>&1 &
server=$!

url="host=$dir port=5432 user=hushwren dbname=postgres"
ready=0
for _ in $(seq 1 300); do
    if "$bindir/pg_isready" -q -h "$dir" -p 5432 -U hushwren -d postgres 2>/dev/null; then ready=1; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ "$ready" != 1 ]; then
    cat "$dir/server.log" >&2
    skip "the server did not start"
fi

HUSHWREN_TEST_POSTGRES="$url" "$@"
status=$?
exit "$status"
