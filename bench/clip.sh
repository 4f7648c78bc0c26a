# Sourced by the benchmarks that stream: the test clip they publish as an encoder would, made once
# and kept in the build's bench folder.
# clip_6mbit OUT_DIR: prints the path of a 70 s 6 Mbit/s 720p30 H.264 + AAC clip in OUT_DIR.
clip_6mbit() {
  local clip=$1/clip-6mbit.flv
  if [ ! -f "$clip" ]; then
    echo "encoding a 70 s 6 Mbit/s 720p30 clip (once)..." >&2
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
      -f lavfi -i sine=frequency=440:sample_rate=48000 -t 70 -c:v libx264 -preset veryfast -g 60 \
      -b:v 6000k -maxrate 6000k -bufsize 12000k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv "$clip"
  fi
  echo "$clip"
}
