#!/usr/bin/env bash
# Builds the parser fuzzers with clang's libFuzzer (plus ASan and UBSan) and runs each one.
# Usage: run_fuzzers.sh WORKDIR [SECONDS_PER_TARGET] [TARGET...]
# Targets: rtp_packet stun_response sdp_answer (all when none is named).
set -euo pipefail

work="${1:?usage: run_fuzzers.sh WORKDIR [SECONDS] [TARGET...]}"
seconds="${2:-5}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(rtp_packet stun_response sdp_answer)

root="$(cd "$(dirname "$0")/../.." && pwd)"
cxx="${FUZZ_CXX:-clang++}"
if ! command -v "$cxx" >/dev/null; then
  echo "clang++ is missing (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root")
icu=(-licui18n -licuuc -licudata)

sources_for() {
  case "$1" in
    rtp_packet) echo "infrastructure/media/rtp_packet.cpp" ;;
    stun_response) echo "infrastructure/media/stun_message.cpp infrastructure/media/rtp_endpoint.cpp common/text.cpp" ;;
    sdp_answer) echo "infrastructure/media/sdp_answer.cpp infrastructure/media/sip_remote_media.cpp infrastructure/media/rtp_endpoint.cpp common/text.cpp" ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}

# A few well-formed inputs so that the short run starts from the interesting paths.
seed() {
  local dir="$work/corpus/$1"
  mkdir -p "$dir"
  case "$1" in
    rtp_packet)
      printf '\x80\x00\x12\x34\x00\x00\x00\xa0\x01\x02\x03\x04\xff\xff' > "$dir/pcmu"
      printf '\xb1\x88\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x07\xbe\xde\x00\x01\x09\x09\x09\x09\x04\x05\x00\x00\x03' > "$dir/csrc_ext_pad"
      ;;
    stun_response)
      printf '\x01\x01\x00\x18\x21\x12\xa4\x42abcdefghijkl\x00\x01\x00\x08\x00\x01\x13\x88\xc0\x00\x02\x01\x00\x20\x00\x08\x00\x01\x32\x9a\xe1\x12\xa6\x43' > "$dir/success"
      printf '\x01\x11\x00\x00\x21\x12\xa4\x42abcdefghijkl' > "$dir/error"
      ;;
    sdp_answer)
      printf 'v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 203.0.113.5\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n' > "$dir/answer"
      printf 'c=IN IP4 1.2.3.4\nm=video 1 RTP/AVP 9\nm=audio 5 RTP/AVP 96\na=rtpmap:96 pcmu/8000/1\n' > "$dir/lf"
      ;;
  esac
}

mkdir -p "$work"
rm -rf "$work/obj"
mkdir -p "$work/obj"
status=0
for target in "${targets[@]}"; do
  binary="$work/${target}_fuzzer"
  objects=()
  for source in "bench/fuzz/${target}_fuzzer.cpp" $(sources_for "$target"); do
    object="$work/obj/${source//\//_}.o"
    # Each source is compiled once per run (and cached by ccache across runs).
    [ -f "$object" ] || "${launcher[@]}" "$cxx" "${flags[@]}" -c "$root/$source" -o "$object"
    objects+=("$object")
  done
  "$cxx" "${flags[@]}" -o "$binary" "${objects[@]}" "${icu[@]}"
  seed "$target"
  echo "== $target: ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/${target}-" "$work/corpus/$target" > "$work/$target.log" 2>&1; then
    echo "fuzz target $target failed; see $work/$target.log" >&2
    tail -40 "$work/$target.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work/$target.log" || true
  fi
done
exit $status
