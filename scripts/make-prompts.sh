#!/usr/bin/env bash
# Generates the prompts that the example call flows play: the demo's menu, its transfer notice
# and its goodbye, and the music-on-hold stand-in of the transfer example. Each is a ".vox"
# file (raw A-law at 8000 samples a second), spoken in Mandarin by espeak-ng, as the syllable
# prompts of scripts/make-sysvox.sh are. The build runs it into <build>/examples/voc; the demo
# scripts copy that folder next to their flow.
#
# Usage: scripts/make-prompts.sh OUTPUT-FOLDER
set -euo pipefail

out="${1:?usage: make-prompts.sh OUTPUT-FOLDER}"
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-prompts: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# File name (without .vox) and what it says.
prompts=(
  "menu:欢迎致电示例热线。查询余额请按1，人工服务请按2，结束通话请按0，按完请按井号键。"
  "agent:正在为您转接人工服务，请稍候。"
  "bye:感谢您的来电，再见。"
  "wait:您好，座席正忙，请稍候，我们将尽快为您服务。"
  "site:您好，请按键选择服务，按井号键结束，然后请留言。"
)

for entry in "${prompts[@]}"; do
  name="${entry%%:*}"
  text="${entry#*:}"
  espeak-ng -v cmn -s 170 -w "$work/speech.wav" "$text"
  # -R and -D: the same bytes from run to run; a short fade keeps the ends from clicking.
  sox -R -D "$work/speech.wav" -r 8000 -c 1 -e a-law -b 8 -t raw "$work/$name.vox" norm -3 fade t 0.01 -0 0.05
  mv "$work/$name.vox" "$out/$name.vox"
done
