# Sourced by the benchmark scripts: re-runs the calling script inside private
# network and mount namespaces (as root, or through a user namespace), so that
# nothing a benchmark does reaches the host's network or /tmp.
#   qv_bench_enter_namespaces "$0" ARGS...
qv_bench_enter_namespaces() {
    [ "${QV_BENCH_INSIDE:-}" = 1 ] && return 0
    export QV_BENCH_INSIDE=1
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net --mount -- bash "$@"
    fi
    exec unshare --user --map-root-user --net --mount -- bash "$@"
}
