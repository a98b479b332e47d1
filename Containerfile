# An image that holds the two programs, the C library files they load,
# and nothing else: no shell. deploy/README.md tells how to build and use it.
# BASE names the Debian image that builds the package: debian:12 or 13.
ARG BASE=debian:12

FROM $BASE AS build
COPY . /src
WORKDIR /src
# The package is built and installed as README.md's Installing tells.
RUN apt-get update && apt-get build-dep -y ./ && dpkg-buildpackage -us -uc -b && \
    dpkg -i ../root-report_*.deb
# The files the loader maps, by the paths the programs name them by.
RUN mkdir -p /image/usr/bin && \
    cp /usr/bin/root-report /usr/bin/root-report-in /image/usr/bin/ && \
    ldd /usr/bin/root-report /usr/bin/root-report-in | \
    awk '/\(0x/ && $(NF - 1) ~ /^\// { print $(NF - 1) }' | sort -u | xargs cp -L --parents -t /image

FROM scratch
COPY --from=build /image/ /
# A command given in place of the entry point, as kubectl debug gives one, is
# found here.
ENV PATH=/usr/bin
ENTRYPOINT ["/usr/bin/root-report-in"]
