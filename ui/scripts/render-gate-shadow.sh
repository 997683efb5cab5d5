#!/bin/sh
# Renders the legal gate card's shadow images with ImageMagick; run by hand after
# changing the card's --shadow, the PNGs are committed.
# The shadow of a 256 px box (radius 16, offset 0 24, blur 64: a Gaussian of
# sigma 32) with a 128 px margin, drawn at 512 px and stored at a quarter size;
# the page stretches its middle as a nine-slice border image.
set -eu
out="$(dirname "$0")/../src/assets"
render() { # name, colour, alpha
  convert -size 128x128 "xc:rgb($2)" \
    \( -size 512x512 xc:black -fill white -draw "roundrectangle 128,152 383,407 16,16" \
       -blur 0x32 -evaluate multiply "$3" -filter triangle -resize 128x128 \) \
    -alpha off -compose CopyOpacity -composite -strip -define png:compression-level=9 "$out/gate-shadow-$1.png"
}
render dark 0,0,0 0.55
render light 20,21,20 0.18
