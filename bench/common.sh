# Shared by the benchmark scripts; sourced after they set `root` and `work`.

# A generated Whisper model of the real tiny dimensions (state 384, 6 heads, 4 + 4
# layers; random weights), made once into $work. Prints its path.
tiny_dims_model() {
  local model="$work/whisper-tiny-dims.bin"
  if [[ ! -s "$model" ]]; then
    /usr/bin/python3 "$root/tests/fixtures/make_whisper_model.py" "$model.tmp" --seed 7 \
      --n-state 384 --n-head 6 --n-audio-layer 4 --n-text-layer 4 >&2
    mv "$model.tmp" "$model"
  fi
  echo "$model"
}
