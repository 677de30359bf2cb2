#!/bin/sh
# Draws the application icon (a white play mark on a rounded indigo square) at 512 × 512 with
# ImageMagick and writes it in the hicolor theme's sizes below hicolor/. The PNGs are kept in
# the repository; run this again only to change the icon.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 512x512 gradient:'#6366f1'-'#4338ca' "$tmp/fill.png"
convert -size 512x512 xc:none -fill white -draw 'roundrectangle 16,16 495,495 112,112' "$tmp/mask.png"
convert "$tmp/fill.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite \
  -fill white -draw 'polygon 208,150 208,362 376,256' \
  -fill none -stroke 'rgba(255,255,255,0.35)' -strokewidth 14 -draw 'circle 256,256 256,88' \
  "$tmp/icon.png"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  convert "$tmp/icon.png" -resize "${size}x${size}" -strip "PNG32:hicolor/${size}x${size}/apps/qiv-video-desktop.png"
done
