#!/usr/bin/env python3
"""Generates the emoji catalog: its compiled-in data, its artwork and its licence files.

Run by hand from tools/emoji after `npm ci --ignore-scripts` (see README.md); the build never runs it.
Inputs are the pinned npm packages under node_modules; outputs, all committed:
  core/emoji_catalog_data.inc          the catalog rows as one raw string literal
  assets/emojis/72x72/<file>.png       one 72x72 PNG per entry
  assets/emojis/licenses/*.txt         the licence texts and NOTICE.txt
Every self-check failure stops the run before anything is written, so a failed run leaves the committed
output untouched. Same inputs give byte-identical output.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
NODE = os.path.join(HERE, "node_modules")

DATA_FILE = os.path.join(ROOT, "core", "emoji_catalog_data.inc")
ART_DIR = os.path.join(ROOT, "assets", "emojis", "72x72")
LICENSE_DIR = os.path.join(ROOT, "assets", "emojis", "licenses")
ART_PREFIX = "assets/emojis/72x72/"
ART_SIZE = 72

EXPECTED_TOTAL = 3944
# emojibase group number -> (stored Chinese label, English label, expected count), in catalog order.
# Group 2 (skin-tone and hair components) is not part of the catalog.
CATEGORIES = [
    (0, "表情与情感", "Smileys & emotion", 171),
    (1, "人物与手势", "People & gestures", 2418),
    (3, "动物与自然", "Animals & nature", 160),
    (4, "食物与饮品", "Food & drink", 131),
    (5, "旅行与地点", "Travel & places", 219),
    (6, "活动与运动", "Activities & sports", 85),
    (7, "物品", "Objects", 266),
    (8, "符号", "Symbols", 224),
    (9, "旗帜", "Flags", 270),
]
FIRST_FIVE = ["😀", "😃", "😄", "😁", "😆"]
# Emoji that must be in the catalog in exactly this form (the classic reactions and the suit heart).
REQUIRED = ["👍", "❤️", "😂", "😮", "😢", "🙏", "♥️"]
SEARCH_TEXT_SAMPLES = {
    "😀": "嘿嘿 | grinning face | 嘿嘿 | 笑脸 | 脸 | 高兴 | cheerful | cheery | face | grin | grinning | happy"
         " | laugh | nice | smile | smiling | teeth",
}
# The Twemoji artwork names every file after its emoji's code points (FE0F dropped unless the sequence has
# a zero-width joiner), except this one, which the artwork set has always shipped under its older name.
FILE_NAME_EXCEPTIONS = {
    "1f441-fe0f-200d-1f5e8-fe0f": "1f441-200d-1f5e8",
}
DEBIAN_EMOJI_TEST = "/usr/share/unicode/emoji/emoji-test.txt"

PINS = {
    "emojibase-data": "17.0.0",
    "cldr-annotations-full": "48.2.0",
    "cldr-annotations-derived-full": "48.2.0",
    "@iconify-json/twemoji": "1.2.5",
    "@twemoji/api": "17.0.3",
    "twemoji": "14.0.2",
}


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def load_json(*parts):
    with open(os.path.join(NODE, *parts), encoding="utf-8") as f:
        return json.load(f)


def check_pins():
    for name, version in PINS.items():
        found = load_json(name, "package.json")["version"]
        check(found == version, f"{name} is {found}, expected {version}: run `npm ci --ignore-scripts`")


def from_hex(hexcode):
    return "".join(chr(int(part, 16)) for part in hexcode.split("-"))


def strip_fe0f(text):
    return text.replace("\ufe0f", "")


# ---------------------------------------------------------------------------------------------------------
# 1-2. The list: fully-qualified strings, standard order, category.

def fully_qualified(variants):
    """Picks the fully-qualified form among the spellings emojibase lists for one emoji."""
    candidates = [h for h, status in variants.items() if status == 0 and "FE0E" not in h]
    check(candidates, f"no fully-qualified form among {variants}")
    if len(candidates) > 1:
        # Emoji with default emoji presentation: the form without FE0F is the fully-qualified one.
        candidates = [h for h in candidates if "FE0F" not in h]
        check(len(candidates) == 1, f"ambiguous fully-qualified form among {variants}")
    return candidates[0]


def build_list():
    hexcodes = load_json("emojibase-data", "meta", "hexcodes.json")
    data = load_json("emojibase-data", "en", "data.json")
    by_hex = {}
    for base in data:
        for row in [base] + base.get("skins", []):
            by_hex[row["hexcode"]] = row
    group_index = {group: i for i, (group, _, _, _) in enumerate(CATEGORIES)}
    rows = []
    for key, variants in hexcodes.items():
        row = by_hex.get(key)
        check(row is not None, f"hexcodes.json key {key} missing from data.json")
        check(row.get("group") in group_index, f"{key} has group {row.get('group')}")
        hexcode = fully_qualified(variants)
        rows.append({"order": row["order"], "emoji": from_hex(hexcode), "category": group_index[row["group"]]})
    rows.sort(key=lambda r: r["order"])
    check(len({r["order"] for r in rows}) == len(rows), "duplicate emojibase order")
    return rows


# ---------------------------------------------------------------------------------------------------------
# 3. Names, keywords and the search text.

def load_annotations(language):
    plain = load_json("cldr-annotations-full", "annotations", language, "annotations.json")
    derived = load_json("cldr-annotations-derived-full", "annotationsDerived", language, "annotations.json")
    merged = {}
    for table in (derived["annotationsDerived"]["annotations"], plain["annotations"]["annotations"]):
        for key, fields in table.items():
            merged.setdefault(key, {}).update(fields)  # the plain annotations override the derived ones
    return merged


def add_names(rows):
    tables = {"zh": load_annotations("zh"), "en": load_annotations("en")}
    for row in rows:
        key = strip_fe0f(row["emoji"])
        for language, table in tables.items():
            fields = table.get(key, {})
            tts = fields.get("tts") or []
            check(tts and tts[0].strip(), f"no {language} name for {row['emoji']} ({key!r})")
            row["name_" + language] = tts[0]
            row["keywords_" + language] = list(fields.get("default") or [])
        row["search"] = " | ".join([
            row["name_zh"],
            row["name_en"],
            " | ".join(row["keywords_zh"]),
            " | ".join(row["keywords_en"]),
        ])
        for text in [row["name_zh"], row["name_en"]] + row["keywords_zh"] + row["keywords_en"]:
            check("\t" not in text and "\n" not in text and "\r" not in text, f"control character in {text!r}")
        for name in (row["name_zh"], row["name_en"]):
            check(" | " not in name, f"separator inside the name {name!r}")


# ---------------------------------------------------------------------------------------------------------
# 4. Artwork file names.

def file_name(emoji):
    """The Twemoji file name: lower-case hex code points joined by '-', FE0F kept only in ZWJ sequences."""
    text = emoji if "\u200d" in emoji else strip_fe0f(emoji)
    name = "-".join(format(ord(c), "x") for c in text)
    return FILE_NAME_EXCEPTIONS.get(name, name)


def add_file_names(rows):
    for row in rows:
        row["file"] = file_name(row["emoji"])
        row["artwork"] = ART_PREFIX + row["file"] + ".png"
    check(len({r["file"] for r in rows}) == len(rows), "artwork file names are not unique")


# ---------------------------------------------------------------------------------------------------------
# 5. Artwork: the iconify Twemoji bodies, centred in a square, rasterised and losslessly recompressed.

def fmt(number):
    return format(round(number, 4), "g")


def add_svgs(rows):
    icons = load_json("@iconify-json", "twemoji", "icons.json")
    chars = load_json("@iconify-json", "twemoji", "chars.json")
    default_w = icons.get("width", 16)
    default_h = icons.get("height", 16)
    for row in rows:
        key = "-".join(format(ord(c), "04x") for c in strip_fe0f(row["emoji"]))
        name = chars.get(key)
        check(name is not None, f"no artwork for {row['emoji']} ({key})")
        seen = set()
        while name in icons.get("aliases", {}) and name not in icons["icons"]:
            check(name not in seen, f"alias loop at {name}")
            seen.add(name)
            alias = icons["aliases"][name]
            check(set(alias) == {"parent"}, f"alias {name} transforms its parent: {alias}")
            name = alias["parent"]
        icon = icons["icons"].get(name)
        check(icon is not None, f"icon {name} missing")
        check(not ({"rotate", "hFlip", "vFlip"} & set(icon)), f"icon {name} has a transform")
        left, top = icon.get("left", 0), icon.get("top", 0)
        width, height = icon.get("width", default_w), icon.get("height", default_h)
        side = max(width, height)
        x, y = left - (side - width) / 2, top - (side - height) / 2
        row["svg"] = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{fmt(side)}" height="{fmt(side)}" '
                      f'viewBox="{fmt(x)} {fmt(y)} {fmt(side)} {fmt(side)}">{icon["body"]}</svg>')


def rasterise(rows, out_dir, jobs):
    svg_dir = os.path.join(out_dir, "svg")
    png_dir = os.path.join(out_dir, "png")
    os.makedirs(svg_dir)
    os.makedirs(png_dir)

    def render(row):
        svg = os.path.join(svg_dir, row["file"] + ".svg")
        png = os.path.join(png_dir, row["file"] + ".png")
        with open(svg, "w", encoding="utf-8") as f:
            f.write(row["svg"])
        subprocess.run(["rsvg-convert", "-w", str(ART_SIZE), "-h", str(ART_SIZE), svg, "-o", png],
                       check=True, stdin=subprocess.DEVNULL)
        return png

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        pngs = list(pool.map(render, rows))
    batches = [pngs[i::jobs] for i in range(jobs)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(lambda batch: subprocess.run(
            ["optipng", "-quiet", "-o2", "-strip", "all", *batch], check=True, stdin=subprocess.DEVNULL), batches))
    for png in pngs:
        with open(png, "rb") as f:
            header = f.read(24)
        check(header[:8] == b"\x89PNG\r\n\x1a\n", f"{png} is not a PNG")
        size = (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big"))
        check(size == (ART_SIZE, ART_SIZE), f"{png} is {size}")
    return png_dir


# ---------------------------------------------------------------------------------------------------------
# 6. The compiled-in data: one raw string literal, one line per entry.

RAW_DELIMITER = "emoji"


def data_file(rows):
    lines = []
    for row in rows:
        line = "\t".join([row["emoji"], str(row["category"]), row["artwork"], row["search"]])
        lines.append(line + "\n")
    blob = "".join(lines)
    check(")" + RAW_DELIMITER + '"' not in blob, "the data contains the raw string delimiter")
    return (
        "// Generated by tools/emoji/generate.py; do not edit. Re-run the generator instead.\n"
        "// One catalog entry per line, in catalog order, four fields separated by tabs:\n"
        "//   emoji, category index (0-8), artwork path, search text.\n"
        "// The search text begins with the Chinese name and the English name, each followed by \" | \".\n"
        f"inline constexpr std::size_t kEmojiCatalogSize = {len(rows)};\n"
        f'inline constexpr char kEmojiCatalogText[] = R"{RAW_DELIMITER}('
        + blob + f'){RAW_DELIMITER}";\n'
    )


# ---------------------------------------------------------------------------------------------------------
# 7. Self-checks.

def self_check(rows):
    check(len(rows) == EXPECTED_TOTAL, f"{len(rows)} entries, expected {EXPECTED_TOTAL}")
    counts = [0] * len(CATEGORIES)
    for row in rows:
        counts[row["category"]] += 1
    expected = [c[3] for c in CATEGORIES]
    check(counts == expected, f"category counts {counts}, expected {expected}")
    previous = -1
    for row in rows:
        check(row["category"] >= previous, f"{row['emoji']} breaks the category order")
        previous = row["category"]
    check([r["emoji"] for r in rows[:5]] == FIRST_FIVE, f"first entries {[r['emoji'] for r in rows[:5]]}")
    emojis = {r["emoji"] for r in rows}
    check(len(emojis) == len(rows), "duplicate emoji")
    for emoji in REQUIRED:
        check(emoji in emojis, f"{emoji} is missing")
    by_emoji = {r["emoji"]: r for r in rows}
    for emoji, text in SEARCH_TEXT_SAMPLES.items():
        check(by_emoji[emoji]["search"] == text, f"search text of {emoji}: {by_emoji[emoji]['search']!r}")
    check(len({r["name_zh"] for r in rows}) == len(rows), "Chinese names are not distinct")
    if os.path.exists(DEBIAN_EMOJI_TEST):
        missing = []
        with open(DEBIAN_EMOJI_TEST, encoding="utf-8") as f:
            for line in f:
                if "; fully-qualified" not in line or line.startswith("#"):
                    continue
                emoji = from_hex(line.split(";")[0].strip().replace(" ", "-"))
                if emoji not in emojis:
                    missing.append(emoji)
        check(not missing, f"{len(missing)} fully-qualified Emoji 15.0 entries missing: {missing[:10]}")
    else:
        print(f"note: {DEBIAN_EMOJI_TEST} absent (Debian package unicode-data); Emoji 15.0 cross-check skipped")


# ---------------------------------------------------------------------------------------------------------
# 8. Licence texts and NOTICE.

NOTICE = """Emoji attribution and source versions

The emoji catalog and its artwork are generated from these sources:

- Emoji list and order: Unicode Emoji 17.0, as published by emojibase-data 17.0.0
  (MIT licence, Copyright (c) 2017-2019 Miles Johnson; text below).
  Unicode emoji data: Copyright (c) Unicode, Inc., Unicode License v3 (LICENSE-UNICODE.txt).
- Chinese and English names and keywords: Unicode CLDR 48.2 annotations and derived annotations
  (npm packages cldr-annotations-full 48.2.0 and cldr-annotations-derived-full 48.2.0),
  Copyright (c) Unicode, Inc., Unicode License v3 (LICENSE-CLDR.txt).
- Artwork: Twemoji 17.0 graphics, Copyright (c) 2014-2021 Twitter, Inc. and other contributors, and
  (c) 2022-present the contributors of the community-maintained Twemoji (https://github.com/jdecked/twemoji),
  licensed under CC BY 4.0 (LICENSE-TWEMOJI-GRAPHICS.txt;
  https://creativecommons.org/licenses/by/4.0/), taken from @iconify-json/twemoji 1.2.5.
  Changes: the graphics were re-optimised by Iconify (https://iconify.design); for this program each
  image was centred in a square canvas, rasterised to a 72x72 pixel PNG with librsvg and losslessly
  recompressed with OptiPNG. No other changes were made to the artwork.
  The Twemoji release behind @iconify-json/twemoji 1.2.5 is the one covering Emoji 17.0; Iconify does
  not name the upstream tag.
- Artwork file names follow the Twemoji naming rule of @twemoji/api 17.0.3
  (MIT licence, LICENSE-TWEMOJI-CODE.txt); eye in speech bubble keeps the Twemoji file name
  1f441-200d-1f5e8.

emojibase-data licence:

"""


def licence_files():
    def read(*parts):
        with open(os.path.join(NODE, *parts), encoding="utf-8") as f:
            return f.read()

    unicode_text = read("cldr-annotations-full", "LICENSE")
    check(unicode_text == read("cldr-annotations-derived-full", "LICENSE"), "CLDR licence texts differ")
    check("UNICODE LICENSE V3" in unicode_text, "unexpected Unicode licence text")
    graphics = read("twemoji", "LICENSE-GRAPHICS")
    check(graphics.startswith("Attribution 4.0 International"), "unexpected Twemoji graphics licence")
    return {
        "LICENSE-TWEMOJI-GRAPHICS.txt": graphics,
        "LICENSE-TWEMOJI-CODE.txt": read("@twemoji", "api", "LICENSE"),
        "LICENSE-UNICODE.txt": unicode_text,
        "LICENSE-CLDR.txt": unicode_text,
        "NOTICE.txt": NOTICE + read("emojibase-data", "LICENSE"),
    }


# ---------------------------------------------------------------------------------------------------------

def write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def replace_dir(source, target):
    old = target + ".old"
    if os.path.exists(old):
        shutil.rmtree(old)
    if os.path.exists(target):
        os.rename(target, old)
    shutil.copytree(source, target)
    if os.path.exists(old):
        shutil.rmtree(old)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--skip-artwork", action="store_true",
                        help="write the data and licence files only; keep the committed PNGs")
    parser.add_argument("--jobs", type=int, default=2, help="parallel rasteriser processes (default 2)")
    args = parser.parse_args()

    try:
        check(os.path.isdir(NODE), "node_modules missing: run `npm ci --ignore-scripts` in tools/emoji")
        check_pins()
        rows = build_list()
        add_names(rows)
        add_file_names(rows)
        add_svgs(rows)
        self_check(rows)
        data = data_file(rows)
        licences = licence_files()
        with tempfile.TemporaryDirectory(prefix="hushwren-emoji-") as work:
            if not args.skip_artwork:
                for tool in ("rsvg-convert", "optipng"):
                    check(shutil.which(tool), f"{tool} not found (apt-get install librsvg2-bin optipng)")
                png_dir = rasterise(rows, work, max(1, args.jobs))
                check(len(os.listdir(png_dir)) == len(rows), "PNG count differs from the entry count")
                replace_dir(png_dir, ART_DIR)
            else:
                missing = [r["file"] for r in rows if not os.path.isfile(os.path.join(ART_DIR, r["file"] + ".png"))]
                check(not missing, f"{len(missing)} PNGs missing, e.g. {missing[:5]}: run without --skip-artwork")
    except CheckFailed as e:
        print(f"error: {e}", file=sys.stderr)
        return 1

    os.makedirs(LICENSE_DIR, exist_ok=True)
    for name, text in licences.items():
        write_text(os.path.join(LICENSE_DIR, name), text)
    write_text(DATA_FILE, data)
    print(f"{len(rows)} entries; {DATA_FILE} {len(data.encode('utf-8'))} bytes; artwork in {ART_DIR}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
