# Sourced by the packaging scripts: the release date as seconds since 1970,
# so every tool that stamps a file (strip on the exe, dpkg-deb, zip) stamps
# it with the release rather than the moment, and a package built twice is
# the same byte for byte.
SOURCE_DATE_EPOCH=$(date -ud "$(sed -n 's/^set(COREPEN_DATE \(.*\))$/\1/p' CMakeLists.txt)" +%s)
export SOURCE_DATE_EPOCH
