# The output folder of scripts/evaluate, which sources this file.
#
# The evaluation writes only into a folder of its own: one it made, or found
# empty, and marked with the file DIR/.orbweave-evaluation. The mark also lists
# what the evaluation writes there, one path (relative to DIR) per line, a
# folder with a trailing slash; the next evaluation removes exactly those, so
# that files the user put beside them, also inside runs/, data/ or plots/,
# stay. Nothing is removed or written through a symbolic link.
#
# claim_output_folder DIR [OWN]
#   Makes DIR ready for a new report, or refuses it: status 1 and a message on
#   standard error, nothing touched. Taken are a path where nothing exists, an
#   empty folder (a folder holding only hidden files is not empty), and a
#   folder whose mark is a regular file of the user's; there the outputs the
#   mark lists are removed (the files, then the listed folders left empty) and
#   the mark is started afresh. Refused are a path that is not a folder, a
#   folder that cannot be listed or is another user's, a folder holding
#   anything without a mark (a link named like the mark is no mark), and a
#   folder where one of the evaluation's own names (runs, data, plots,
#   jobs.txt, table.md) is a link. An empty mark, which evaluations wrote
#   before they listed their outputs, and the default folder in the
#   evaluation's own build tree (OWN = 1) without a mark lose the files by the
#   names an evaluation writes (remove_named_outputs).
#
# record_outputs DIR PATH...
#   Adds the paths to DIR's mark before the evaluation writes them; status 1
#   with a message when one is not a plain relative path below DIR or would
#   be written through a link.

evaluation_mark=.orbweave-evaluation
evaluation_mark_header="# orbweave evaluation: the files and folders it wrote here, removed by its next run"
evaluation_outputs=(runs data plots jobs.txt table.md)

# Whether PATH (relative to DIR) is a plain path below DIR: names of letters,
# digits and ._+-, no . or .. among them, and no link on the way to it.
plain_output_path() {
  local dir=$1 path=${2%/}
  [[ $path =~ ^[A-Za-z0-9._+-]+(/[A-Za-z0-9._+-]+)*$ ]] || return 1
  local part prefix=$dir
  local -a parts
  IFS=/ read -r -a parts <<< "$path"
  for part in "${parts[@]}"; do
    [ "$part" != . ] && [ "$part" != .. ] || return 1
    prefix+=/$part
    [ ! -L "$prefix" ] || return 1
  done
}

# Removes a regular file (never a link, nor what one points to).
remove_output_file() {
  if [ -f "$1" ] && [ ! -L "$1" ]; then rm -f -- "$1"; fi
}

# Removes what the mark of DIR lists: the files first, then the folders that
# are left empty, the deepest first.
remove_recorded_outputs() {
  local dir=$1 path
  local -a folders=()
  while IFS= read -r path || [ -n "$path" ]; do
    case "$path" in '' | '#'*) continue ;; esac
    plain_output_path "$dir" "$path" || continue
    if [[ $path == */ ]]; then
      folders+=("${path%/}")
    else
      remove_output_file "$dir/$path"
    fi
  done < "$dir/$evaluation_mark"
  local i
  for ((i = ${#folders[@]} - 1; i >= 0; i--)); do
    if [ -d "$dir/${folders[i]}" ] && [ ! -L "$dir/${folders[i]}" ]; then
      rmdir -- "$dir/${folders[i]}" 2>/dev/null || true
    fi
  done
}

# Removes the files by the names an evaluation writes (runs/RUN.run and .log,
# data/RUN/ with its four files, plots/RUN.png, jobs.txt, table.md), for a
# folder written before its outputs were listed in the mark.
remove_named_outputs() {
  local dir=$1 file folder name
  local -a files=("$dir"/runs/*.run "$dir"/runs/*.log "$dir"/plots/*.png "$dir/jobs.txt" "$dir/table.md")
  for name in truth.tum reported.tum frames.tsv run.json; do files+=("$dir"/data/*/"$name"); done
  for file in "${files[@]}"; do
    plain_output_path "$dir" "${file#"$dir"/}" && remove_output_file "$file"
  done
  for folder in "$dir"/data/*/ "$dir"/runs/ "$dir"/data/ "$dir"/plots/; do
    if [ -d "$folder" ] && plain_output_path "$dir" "${folder#"$dir"/}"; then rmdir -- "$folder" 2>/dev/null || true; fi
  done
}

claim_output_folder() {
  local dir=$1 own=${2:-0}
  local mark="$dir/$evaluation_mark"
  if [ -e "$dir" ] && [ ! -d "$dir" ]; then
    echo "scripts/evaluate: --out $dir is not a folder" >&2
    return 1
  fi
  # What an earlier evaluation left: recorded (a mark listing its outputs),
  # named (its outputs known only by their names) or nothing.
  local earlier=nothing
  if [ -d "$dir" ]; then
    local entries
    if [ ! -O "$dir" ]; then
      echo "scripts/evaluate: $dir belongs to another user; give a folder of your own" >&2
      return 1
    fi
    if ! entries=$(ls -A -- "$dir" 2>&1); then
      echo "scripts/evaluate: $dir cannot be listed ($entries); give a folder you can read" >&2
      return 1
    fi
    if [ -f "$mark" ] && [ ! -L "$mark" ] && [ -O "$mark" ]; then
      if [ "$(head -n 1 -- "$mark")" = "$evaluation_mark_header" ]; then
        earlier=recorded
      elif [ ! -s "$mark" ]; then
        earlier=named  # the empty mark of an evaluation that listed nothing
      fi
    elif [ "$own" = 1 ] && [ ! -e "$mark" ] && [ ! -L "$mark" ]; then
      earlier=named
    elif [ -n "$entries" ]; then
      echo "scripts/evaluate: $dir holds files the evaluation did not write (it has no $evaluation_mark);" \
        "give a new or empty folder, or one an earlier evaluation wrote" >&2
      return 1
    fi
    local item
    for item in "${evaluation_outputs[@]}"; do
      if [ -L "$dir/$item" ]; then
        echo "scripts/evaluate: $dir/$item is a link; the evaluation writes nothing through links" >&2
        return 1
      fi
    done
  fi
  mkdir -p -- "$dir" || return 1
  case $earlier in
    recorded) remove_recorded_outputs "$dir" ;;
    named) remove_named_outputs "$dir" ;;
  esac
  # The mark is made afresh as a new file (what stood there is a regular file
  # of the user's, or nothing), never written through whatever stands there.
  rm -f -- "$mark"
  (set -o noclobber && echo "$evaluation_mark_header" > "$mark") || return 1
}

record_outputs() {
  local dir=$1 path
  shift
  for path in "$@"; do
    if ! plain_output_path "$dir" "$path"; then
      echo "scripts/evaluate: will not write $dir/$path (a link on the way, or not a plain name)" >&2
      return 1
    fi
  done
  printf '%s\n' "$@" >> "$dir/$evaluation_mark"
}
