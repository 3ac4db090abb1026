# The output folder of scripts/evaluate, which sources this file.
#
# claim_output_folder DIR [OWN]
#   Makes DIR ready for a new report, or refuses it. A folder that does not
#   exist, or is empty, is made and marked as the evaluation's own (the file
#   DIR/.orbweave-evaluation). In a marked folder, and in the evaluation's
#   default folder inside its build tree (OWN = 1), the files an earlier
#   evaluation wrote are removed (runs/, data/, plots/, jobs.txt, table.md) and
#   everything else stays. Any other folder, and a path that is not a folder,
#   is refused: status 1 and a message on standard error, nothing touched.

evaluation_mark=.orbweave-evaluation
evaluation_outputs=(runs data plots jobs.txt table.md)

claim_output_folder() {
  local dir=$1 own=${2:-0}
  if [ -e "$dir" ] && [ ! -d "$dir" ]; then
    echo "scripts/evaluate: --out $dir is not a folder" >&2
    return 1
  fi
  if [ -d "$dir" ] && [ "$own" != 1 ] && [ ! -f "$dir/$evaluation_mark" ] &&
     [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "scripts/evaluate: $dir holds files the evaluation did not write (it has no $evaluation_mark);" \
      "give a new or empty folder, or one an earlier evaluation wrote" >&2
    return 1
  fi
  mkdir -p "$dir"
  local item
  for item in "${evaluation_outputs[@]}"; do rm -rf "${dir:?}/$item"; done
  : > "$dir/$evaluation_mark"
}
