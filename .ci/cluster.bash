# shellcheck shell=bash disable=SC2154 # work, tree, name: set by .ci/roots
# .ci/cluster.bash: sourced by .ci/roots, in its namespaces, once its podman
# and docker run their containers. It runs deploy/README.md's podman and
# docker commands as written, and checks what each reports.
#
# No registry is reachable. So debian:12, where Containerfile starts, is
# the bare tree, with the packages that build this one and no apt sources.
# The build then fetches nothing. The image must hold the two programs and
# the C library's files alone. It must weigh at most 3 MB. Two builds must
# give one image ID. A look from the image into an app's container must
# report the app's root. The app runs as root, then as uid 1000. Without
# capabilities, as uid 1000, the look reads the app's root from outside,
# and says so. Each sweep must report every root once: with podman, with
# docker, and as the Pod of deploy/node-sweep.yaml. The Pod runs with a
# containers.conf of its own. There, pidns = "host" stands for its
# hostPID, which podman 4.3 ignores. And netns = "none" keeps it off the
# host's network.

deploy=$(tools/doc-commands deploy/README.md 'Building the image' 2)
mapfile -t deploy <<<"$deploy"
for heading in 'With podman or docker:8' 'Where it may not change root:1'; do
    more=$(tools/doc-commands deploy/README.md "${heading%:*}" "${heading#*:}")
    mapfile -t -O "${#deploy[@]}" deploy <<<"$more"
done
base=$work/base
cp -a "$tree" "$base"
chroot "$base" sh -c 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends build-essential debhelper cmake && apt-get clean' >/dev/null
rm -rf "$base"/var/lib/apt/lists/* "$base"/etc/apt/sources.list.d/*
: >"$base/etc/apt/sources.list"
tar -C "$base" -c . | podman import -q - docker.io/library/debian:12 >/dev/null
tar -C "$base" -c . | docker import - debian:12 >/dev/null
rm -rf "$base"

# build COMMAND: runs COMMAND, with its log shown only if it fails.
build() {
    echo "+ $1"
    bash -c "$1" >"$work/build.log" 2>&1 || { cat "$work/build.log"; return 1; }
}
build "${deploy[0]}"
image=$(podman image inspect -f '{{.Id}}' root-report)
build "podman build --timestamp 0 --no-cache -t root-report-again ."
[[ $(podman image inspect -f '{{.Id}}' root-report-again) == "$image" ]] ||
    { echo ".ci/roots: two builds gave two images" >&2; exit 1; }
size=$(podman image inspect -f '{{.Size}}' root-report)
echo "+ the image: $size bytes"
((size <= 3000000)) || { echo ".ci/roots: the image is over 3 MB" >&2; exit 1; }
files=$(podman image mount root-report)
(cd "$files" && find . -mindepth 1 -printf '%y %p\n' | sort) | diff -u - <(printf '%s\n' \
    'd ./lib' 'd ./lib/x86_64-linux-gnu' 'd ./lib64' 'd ./usr' 'd ./usr/bin' \
    'f ./lib/x86_64-linux-gnu/libc.so.6' 'f ./lib64/ld-linux-x86-64.so.2' \
    'f ./usr/bin/root-report' 'f ./usr/bin/root-report-in')
podman image unmount root-report >/dev/null
build "${deploy[1]}"

# The apps: the tree, as root and as uid 1000.
podman run -d -q --name "$name-1000" --user 1000 --network none --cgroup-parent "/$name-podman" \
    "$name" sleep 600 >/dev/null
docker run -d --name "$name-1000" --user 1000 --network none "$name" sleep 600 >/dev/null
for app in "$name" "$name-1000"; do
    CONTAINER=$app USER='' run root "${deploy[2]}" "/proc/$(podman inspect -f '{{.State.Pid}}' "$app")/root"
    CONTAINER=$app USER='' run root "${deploy[3]}" "/proc/$(docker inspect -f '{{.State.Pid}}' "$app")/root"
done
CONTAINER=$name-1000 USER='' run root "${deploy[10]} 2>$work/err" \
    "/proc/$(podman inspect -f '{{.State.Pid}}' "$name-1000")/root"
head -n 1 "$work/err" | diff -u - <(echo "root-report-in: /proc/1/root: read without entering it:" \
    "can't change root: Operation not permitted")

# The sweeps: every container's root, the chrooted process's, the host's.
containers+=("$(podman inspect -f '{{.State.Pid}}' "$name-1000")"
    "$(docker inspect -f '{{.State.Pid}}' "$name-1000")" "$sleeper" 1)
for command in "${deploy[4]}" "${deploy[5]}"; do
    echo "+ as root: $command"
    bash -c "$command" >"$work/every.json"
    sweep "$work/every.json" 0 "${containers[@]}"
done
sed 's/^\[containers\]$/&\npidns = "host"\nnetns = "none"/' "$CONTAINERS_CONF" >/run/kube.conf
for command in "${deploy[@]:6:4}"; do
    echo "+ $command"
    CONTAINERS_CONF=/run/kube.conf bash -c "$command" >/dev/null
    [[ $command != *node.jsonl* ]] || { mv node.jsonl "$work/every.json"; sweep "$work/every.json" 0 "${containers[@]}"; }
done
podman rm -f "$name-1000" >/dev/null
docker rm -f "$name-1000" >/dev/null
