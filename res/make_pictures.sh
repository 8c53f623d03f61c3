#!/usr/bin/env bash
# Draws the panel's pictures into res/pictures/: the background (132), the sixteen page captions
# (135-150) and the application icon (128). The outputs are committed, so a build never needs
# ImageMagick or the font; run this only when a picture should change.
set -euo pipefail
cd "$(dirname "$0")/pictures"

FONT=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei')
GROUND='rgb(240,240,240)'
SELECTED='rgb(191,172,172)'

# Text drawn on the ground and stretched to fill exactly the box the layout reserves for it.
text_into_box() {  # text width height output
  convert -background "$GROUND" -fill black -font "$FONT" -pointsize 64 label:"$1" \
    -trim +repage -resize "$2x$3!" "$4"
}

# Background: 936 x 644, black one-pixel frame grid of the header, two channel blocks of four
# boxes each, and the page strip. The lower block is the upper one 218 pixels down.
block() {  # y offset
  local o=$1
  local y0=$((92 + o)) y1=$((292 + o))
  printf 'rectangle 9,%d 376,%d ' $y0 $y1
  printf 'rectangle 384,%d 513,%d ' $y0 $y1
  for y in 112 219 260; do printf 'line 384,%d 513,%d ' $((y + o)) $((y + o)); done
  printf 'rectangle 518,%d 787,%d ' $y0 $y1
  for y in 112 261; do printf 'line 518,%d 787,%d ' $((y + o)) $((y + o)); done
  for y in 133 179 200; do printf 'line 518,%d 657,%d ' $((y + o)) $((y + o)); done
  for y in 159 208; do printf 'line 661,%d 787,%d ' $((y + o)) $((y + o)); done
  for x in 657 661; do printf 'line %d,%d %d,%d ' $x $((112 + o)) $x $((261 + o)); done
  printf 'line 587,%d 587,%d ' $((200 + o)) $((261 + o))
  printf 'rectangle 792,%d 921,%d ' $y0 $y1
  for y in 114 141 163 191; do printf 'line 792,%d 921,%d ' $((y + o)) $((y + o)); done
}
GRID="rectangle 0,0 935,543 line 0,83 935,83 $(block 0) $(block 218) line 0,516 935,516"

text_into_box '频闪增亮型光源控制器' 238 23 title.png
text_into_box 'Ver:1.0' 83 16 version.png
convert -size 936x644 "xc:$GROUND" +antialias -fill none -stroke black -strokewidth 1 \
    -draw "$GRID" \
    title.png -geometry +17+19 -composite \
    version.png -geometry +17+52 -composite \
    -alpha off -type TrueColor BMP3:background.bmp
rm -f title.png version.png

# Page captions: normal on the dialog face colour, selected on the darker ground.
for page in 0 1 2 3 4 5 6 7; do
  caption="CH$((2 * page + 1))-CH$((2 * page + 2))"
  for kind in normal selected; do
    ground=$GROUND; [ $kind = selected ] && ground=$SELECTED
    convert -size 64x24 "xc:$ground" -font "$FONT" -pointsize 12 -fill black \
      -gravity center -annotate +0+0 "$caption" \
      -alpha off -type TrueColor "BMP3:page${page}_${kind}.bmp"
  done
done

# Icon: a lamp with a strobe flash on a blue disc, drawn once at 48 pixels and scaled down; the
# icon file holds 48, 32 and 16 pixels at 4, 8 and 24 bits per pixel.
convert -size 48x48 xc:none -fill 'rgb(20,60,140)' -draw 'circle 23.5,23.5 23.5,1' \
  -fill 'rgb(255,210,40)' -draw 'polygon 27,6 13,27 22,27 18,42 35,19 26,19 31,6' \
  -fill white -draw 'circle 23.5,23.5 23.5,20.5' -depth 8 rgba:icon48.rgba
for s in 32 16; do
  convert -size 48x48 -depth 8 rgba:icon48.rgba -resize ${s}x${s} -depth 8 rgba:icon${s}.rgba
done
python3 - <<'PY'
import struct

def vga16():
    base = [(0,0,0),(128,0,0),(0,128,0),(128,128,0),(0,0,128),(128,0,128),(0,128,128),(192,192,192),
            (128,128,128),(255,0,0),(0,255,0),(255,255,0),(0,0,255),(255,0,255),(0,255,255),(255,255,255)]
    return base

def cube256():
    pal = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    pal += [(i * 255 // 39, i * 255 // 39, i * 255 // 39) for i in range(40)]
    return pal

def nearest(pal, c):
    return min(range(len(pal)), key=lambda i: sum((a - b) ** 2 for a, b in zip(pal[i], c)))

def entry(size, bpp):
    raw = open(f'icon{size}.rgba', 'rb').read()
    px = [raw[i:i + 4] for i in range(0, len(raw), 4)]
    opaque = [p[3] >= 128 for p in px]
    rgb = [(p[0], p[1], p[2]) if o else (0, 0, 0) for p, o in zip(px, opaque)]
    rows = []
    pal = vga16() if bpp == 4 else cube256() if bpp == 8 else None
    for y in range(size - 1, -1, -1):  # bottom-up
        line = rgb[y * size:(y + 1) * size]
        if bpp == 24:
            data = b''.join(bytes((b, g, r)) for r, g, b in line)
        elif bpp == 8:
            data = bytes(nearest(pal, c) for c in line)
        else:
            idx = [nearest(pal, c) for c in line]
            data = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, size, 2))
        rows.append(data + b'\0' * (-len(data) % 4))
    xor = b''.join(rows)
    mask_rows = []
    for y in range(size - 1, -1, -1):
        bits = 0
        out = bytearray()
        for x in range(size):
            bits = (bits << 1) | (0 if opaque[y * size + x] else 1)
            if x % 8 == 7:
                out.append(bits); bits = 0
        mask_rows.append(bytes(out) + b'\0' * (-len(out) % 4))
    andmask = b''.join(mask_rows)
    colours = len(pal) if pal else 0
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, bpp, 0, len(xor) + len(andmask), 0, 0, colours, 0)
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in pal) if pal else b''
    return header + palette + xor + andmask

images = [(s, bpp, entry(s, bpp)) for bpp in (4, 8, 24) for s in (48, 32, 16)]
out = struct.pack('<HHH', 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, bpp, data in images:
    colours = 16 if bpp == 4 else 0
    out += struct.pack('<BBBBHHII', s, s, colours, 0, 1, bpp, len(data), offset)
    offset += len(data)
out += b''.join(d for _, _, d in images)
open('orvex.ico', 'wb').write(out)
PY
rm -f icon48.rgba icon32.rgba icon16.rgba
echo "pictures written to $(pwd)"
