"""Writes image files of every accepted kind with Pillow, for the image layer's decode tests.

Usage: fingerprint_image_fixtures.py OUTDIR RAW_RGB WIDTH HEIGHT

RAW_RGB holds WIDTH x HEIGHT RGB pixels (rows top first). For each lossless file NAME the
pixels Pillow itself decodes (convert("RGB")) are written to NAME.rgb, to compare exactly.
"""
import os
import sys

from PIL import Image, ImageOps


def main():
    out, raw, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with open(raw, "rb") as f:
        rgb = Image.frombytes("RGB", (width, height), f.read())

    def expect(name):
        with Image.open(os.path.join(out, name)) as im:
            data = im.convert("RGB").tobytes()
        with open(os.path.join(out, name + ".rgb"), "wb") as f:
            f.write(data)

    rgb.save(os.path.join(out, "photo.png"))
    rgb.save(os.path.join(out, "photo_lossless.webp"), "WEBP", lossless=True)
    rgb.save(os.path.join(out, "photo_lossy.webp"), "WEBP", quality=80)
    rgb.save(os.path.join(out, "photo.tif"), "TIFF")
    rgb.save(os.path.join(out, "photo_lzw.tif"), "TIFF", compression="tiff_lzw")
    rgb.save(os.path.join(out, "photo.bmp"), "BMP")
    rgb.save(os.path.join(out, "photo.jpg"), "JPEG", quality=90)
    for name in ("photo.png", "photo_lossless.webp", "photo.tif", "photo_lzw.tif", "photo.bmp"):
        expect(name)

    # Palette with a transparent entry: the colours are kept, the transparency dropped.
    pal = rgb.quantize(colors=16)
    pal.info["transparency"] = 0
    pal.save(os.path.join(out, "palette.png"), transparency=0)
    expect("palette.png")

    # Grey with alpha: grey expanded, alpha dropped.
    grey = rgb.convert("L")
    alpha = Image.frombytes("L", (width, height), bytes((x * 7) % 256 for x in range(width * height)))
    Image.merge("LA", (grey, alpha)).save(os.path.join(out, "grey_alpha.png"))
    expect("grey_alpha.png")

    # 16-bit grey: v * 257, so the high byte is the 8-bit grey value.
    grey16 = Image.frombytes("I;16", (width, height),
                             b"".join(int(v * 257).to_bytes(2, "little") for v in grey.tobytes()))
    grey16.save(os.path.join(out, "grey16.png"))
    with open(os.path.join(out, "grey16.png.rgb"), "wb") as f:
        f.write(bytes(v for v in grey.tobytes() for _ in range(3)))

    # RGBA PNG: colour kept as stored, alpha dropped (no compositing).
    rgba = rgb.copy()
    rgba.putalpha(alpha)
    rgba.save(os.path.join(out, "rgba.png"))
    with open(os.path.join(out, "rgba.png.rgb"), "wb") as f:
        f.write(rgb.tobytes())

    # CMYK JPEG: left half paper white (no ink), right half full black ink.
    cmyk = Image.new("CMYK", (width, height), (0, 0, 0, 0))
    cmyk.paste((0, 0, 0, 255), (width // 2, 0, width, height))
    cmyk.save(os.path.join(out, "cmyk.jpg"), "JPEG", quality=95)

    # Stored upright, marked "rotate 90 degrees clockwise to display" (orientation 6).
    exif = Image.Exif()
    exif[0x0112] = 6
    rgb.save(os.path.join(out, "exif6.jpg"), "JPEG", quality=95, exif=exif.tobytes())
    rgb.save(os.path.join(out, "exif6.png"), "PNG", exif=exif.tobytes())

    # Every orientation, losslessly, with the upright pixels Pillow's exif_transpose makes.
    for orientation in range(1, 9):
        exif = Image.Exif()
        exif[0x0112] = orientation
        name = "orient%d.png" % orientation
        rgb.save(os.path.join(out, name), "PNG", exif=exif.tobytes())
        with Image.open(os.path.join(out, name)) as im:
            upright = ImageOps.exif_transpose(im).convert("RGB")
        with open(os.path.join(out, name + ".upright"), "wb") as f:
            f.write(upright.tobytes())


if __name__ == "__main__":
    main()
