#!/bin/sh
# The installed program must load nothing but the C library.
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "$1 needs: $needed" >&2
    exit 1
fi
