# Sourced: lumora_cpus prints how many CPUs this process may really use: the ones it may run
# on (nproc honours the affinity mask) and no more than a cgroup CPU quota allows, which a
# container's limit sets and nproc does not see.
lumora_cpus() {
    local n quota="" period="" rel
    n=$(nproc 2> /dev/null || echo 2)
    rel=$(sed -n 's/^0:://p' /proc/self/cgroup 2> /dev/null | head -n 1)
    for f in "/sys/fs/cgroup${rel}/cpu.max" /sys/fs/cgroup/cpu.max; do
        if [ -r "$f" ]; then
            read -r quota period < "$f"
            break
        fi
    done
    if [ -z "$quota" ]; then
        # cgroup v1: the cpu controller's own hierarchy.
        rel=$(sed -n 's/^[0-9]*:\([^:]*,\)\{0,1\}cpu\(,[^:]*\)\{0,1\}:\(.*\)$/\3/p' /proc/self/cgroup 2> /dev/null | head -n 1)
        for d in "/sys/fs/cgroup/cpu${rel}" /sys/fs/cgroup/cpu; do
            if [ -r "$d/cpu.cfs_quota_us" ]; then
                quota=$(cat "$d/cpu.cfs_quota_us")
                period=$(cat "$d/cpu.cfs_period_us")
                break
            fi
        done
    fi
    if [[ "$quota" =~ ^[0-9]+$ && "$period" =~ ^[0-9]+$ ]] && [ "$quota" -gt 0 ] && [ "$period" -gt 0 ]; then
        quota=$(((quota + period - 1) / period))
        if [ "$quota" -lt "$n" ]; then n=$quota; fi
    fi
    if [ "$n" -lt 1 ]; then n=1; fi
    echo "$n"
}
