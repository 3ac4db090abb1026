# The runs of scripts/evaluate, which sources this file.
#
# evaluation_packages NAME...
#   The Debian packages that playing these sequences needs beyond the build's,
#   one a line: matplotlib for the plots, and OpenCV's documentation (its
#   photograph pairs) only when a sequence of a pair is among them: the
#   graffiti sequences (graf..., graffiti...) and the box's (box...). The
#   script calls it once the names are final (--sizes takes them from the
#   built evaluation tool).
#
# add_job FOLDER RUN START MODEL SCALE
#   Appends a run: job_folder[i] is the sequence folder of run job_run[i],
#   whose own host options come from job_start[i], job_model[i] (a model
#   file) and job_scale[i] (a focal-length factor), each empty when not given.
#   They stay in the shell's arrays, so that a blank in a path is only a
#   blank.
#
# job_options_of I
#   Sets the array job_options to the host options of run I: the common ones
#   (host_options) and the run's own, one word each.
#
# write_jobs_file FILE
#   Records the runs in FILE, one a line: folder, run and options, each word
#   quoted for the shell (printf %q), so that `eval "words=($line)"` gives
#   them back whole.

evaluation_packages() {
  local name
  echo python3-matplotlib
  for name in "$@"; do
    if [[ $name == graf* || $name == box* ]]; then
      echo opencv-doc
      return 0
    fi
  done
}

job_folder=()
job_run=()
job_start=()
job_model=()
job_scale=()

add_job() {
  job_folder+=("$1")
  job_run+=("$2")
  job_start+=("$3")
  job_model+=("$4")
  job_scale+=("$5")
}

job_options_of() {
  local i=$1
  job_options=("${host_options[@]}")
  if [ -n "${job_start[i]}" ]; then job_options+=(--start "${job_start[i]}"); fi
  if [ -n "${job_model[i]}" ]; then job_options+=(--model "${job_model[i]}"); fi
  if [ -n "${job_scale[i]}" ]; then job_options+=(--focal-scale "${job_scale[i]}"); fi
}

write_jobs_file() {
  local file=$1 i word line
  : > "$file"
  for i in "${!job_run[@]}"; do
    job_options_of "$i"
    line=""
    for word in "${job_folder[i]}" "${job_run[i]}" "${job_options[@]}"; do
      line+="${line:+ }$(printf '%q' "$word")"
    done
    printf '%s\n' "$line" >> "$file"
  done
}
