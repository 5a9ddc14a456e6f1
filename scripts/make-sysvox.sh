#!/usr/bin/env bash
# Generates the syllable prompts of examples/SysVox/: the files the core plays to read out
# numbers, money, dates and times, and the beep before a recording. Each is a ".vox" file:
# raw A-law samples at 8000 per second, one byte each, no header.
#
# The syllables are spoken by espeak-ng's Mandarin voice and cut to the voiced part, so that a
# read-out of several files does not drag; the beep is a sine tone. File names are the
# characters themselves, in UTF-8.
#
# Idempotent: the output depends only on the tools' versions (no dither, fixed random seed),
# and a file whose bytes would not change is left untouched.
#
# Usage: scripts/make-sysvox.sh [OUTPUT-FOLDER]   (default: examples/SysVox)
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-examples/SysVox}"
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-sysvox: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# File name (without .vox) and the text espeak-ng speaks for it. Digits are named by the
# digit and spoken as their Chinese numeral; 0 is 零, read inside numbers such as 10500.
# core/tests/read_out_tests.cpp checks that every syllable the core's read-out uses is here.
syllables=(
  "0:零" "1:一" "2:二" "3:三" "4:四" "5:五" "6:六" "7:七" "8:八" "9:九"
  "十:十" "百:百" "千:千" "万:万" "亿:亿"
  "点:点" "负:负" "元:元" "角:角" "分:分"
  "年:年" "月:月" "日:日" "秒:秒"
)

# -R and -D keep sox's output the same from run to run (no random dither).
to_vox() { sox -R -D "$1" -r 8000 -c 1 -e a-law -b 8 -t raw "$2" "${@:3}"; }

# Replaces the target only when the new bytes differ, so a second run changes nothing.
install_if_changed() {
  if ! cmp -s "$1" "$2"; then
    mv "$1" "$2"
    echo "make-sysvox: wrote $2"
  fi
}

for entry in "${syllables[@]}"; do
  name="${entry%%:*}"
  text="${entry#*:}"
  espeak-ng -v cmn -s 190 -w "$work/speech.wav" "$text"
  # Trim the silence before and after the syllable (twice reversed: sox trims only leading
  # silence) and bring every syllable to the same peak below full scale, so none clips when
  # resampled; a second pass, which knows the trimmed length, fades the ends so the cut makes
  # no click.
  sox -R -D "$work/speech.wav" "$work/trimmed.wav" silence 1 0.01 1% reverse silence 1 0.01 1% reverse norm -3
  to_vox "$work/trimmed.wav" "$work/$name.vox" fade t 0.005 -0 0.02
  install_if_changed "$work/$name.vox" "$out/$name.vox"
done

# The beep before a recording: 0.3 s of 1 kHz at half scale.
sox -R -D -n -r 8000 -c 1 -e a-law -b 8 -t raw "$work/duo.vox" synth 0.3 sine 1000 vol 0.5 fade t 0.01 0 0.01
install_if_changed "$work/duo.vox" "$out/duo.vox"
