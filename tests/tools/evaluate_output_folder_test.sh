#!/usr/bin/env bash
# scripts/evaluate writes only into folders of its own: a new or empty folder
# (which it marks), or one an earlier evaluation marked, where it removes the
# outputs the mark lists and nothing else, never through a link; any other
# folder is refused before anything is built, with its files untouched. The
# cases run the script's folder claim (tools/evaluate/output_folder.sh), its
# run list (tools/evaluate/jobs.sh), and the script itself on folders it must
# refuse, which it does before it installs or builds anything.
#
# Usage: evaluate_output_folder_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# claim DIR [OWN]: the claim in a shell of its own; status in `status`, its
# standard error in `error`.
claim() {
  error=$(bash -c 'source "$1" && claim_output_folder "$2" "$3"' claim \
    "$source_dir/tools/evaluate/output_folder.sh" "$1" "${2:-0}" 2>&1 >/dev/null)
  status=$?
}

# record DIR PATH...: the evaluation lists outputs it is about to write.
record() {
  bash -c 'source "$1" && shift && record_outputs "$@"' record "$source_dir/tools/evaluate/output_folder.sh" "$@" \
    2>/dev/null
}

# marked DIR PATH...: DIR as an earlier evaluation left it, its mark listing
# the paths.
marked_by_evaluation() {
  local dir=$1
  shift
  claim "$dir"
  [ "$status" -eq 0 ] && record "$dir" "$@" || fail "an evaluation could not take $dir: $error"
}

write() {
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "${2:-a file}" > "$1"
}

expect_file() {  # PATH WHAT [CONTENT]
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then
    fail "$2: $1 is gone"
  elif [ $# -ge 3 ] && [ "$(cat "$1")" != "$3" ]; then
    fail "$2: $1 was changed (now '$(cat "$1")')"
  fi
}

expect_no_file() {  # PATH WHAT
  if [ -e "$1" ] || [ -L "$1" ]; then fail "$2: $1 is still there"; fi
}

expect_refused() {  # WHAT PATTERN
  if [ "$status" -eq 0 ] || ! [[ $error =~ $2 ]]; then
    fail "$1: expected a refusal matching '$2', got status $status: $error"
  fi
}

expect_taken() {  # WHAT
  if [ "$status" -ne 0 ]; then fail "$1: refused: $error"; fi
}

mark=.orbweave-evaluation

# ---- Folders of the user's ----

# Files of the user's: refused, untouched, and the message names the folder.
foreign=$work/results
write "$foreign/notes.txt" "the user's notes"
write "$foreign/runs/keep.run" "a file of the user's"
claim "$foreign"
expect_refused "a folder of the user's" "did not write"
[[ $error == *"$foreign"* ]] || fail "the refusal does not name the folder: $error"
expect_file "$foreign/notes.txt" "a refused folder" "the user's notes"
expect_file "$foreign/runs/keep.run" "a refused folder" "a file of the user's"
expect_no_file "$foreign/$mark" "a refused folder"

# A file is no folder.
claim "$foreign/notes.txt"
expect_refused "a file as the output folder" "not a folder"

# A new folder, and an empty one: made and marked.
for fresh in new empty; do
  dir=$work/$fresh/out
  [ "$fresh" = empty ] && mkdir -p "$dir"
  claim "$dir"
  expect_taken "a $fresh folder"
  expect_file "$dir/$mark" "a $fresh folder"
done

# A marked folder: the outputs the earlier evaluation listed go, anything else
# stays, also inside runs/, data/ and plots/.
marked=$work/new/out
marked_by_evaluation "$marked" runs/ data/ plots/ jobs.txt table.md runs/old.run runs/old.log data/old/ \
  data/old/run.json data/old/frames.tsv plots/old.png
for item in runs/old.run runs/old.log data/old/run.json data/old/frames.tsv plots/old.png jobs.txt table.md; do
  write "$marked/$item" "an earlier evaluation's"
done
write "$marked/notes.txt" "the user's notes"
write "$marked/runs/mine.txt" "the user's run notes"
write "$marked/plots/mine.png" "the user's picture"
write "$marked/data/mine/notes.txt" "the user's data"
claim "$marked"
expect_taken "a folder an earlier evaluation wrote"
for item in runs/old.run runs/old.log data/old plots/old.png jobs.txt table.md; do
  expect_no_file "$marked/$item" "a folder an earlier evaluation wrote"
done
expect_file "$marked/notes.txt" "a marked folder" "the user's notes"
expect_file "$marked/runs/mine.txt" "a marked folder" "the user's run notes"
expect_file "$marked/plots/mine.png" "a marked folder" "the user's picture"
expect_file "$marked/data/mine/notes.txt" "a marked folder" "the user's data"
expect_file "$marked/$mark" "a marked folder"
# The mark starts afresh: a second claim finds nothing of the first listed.
claim "$marked"
expect_taken "a folder claimed twice"
expect_file "$marked/runs/mine.txt" "a folder claimed twice" "the user's run notes"

# Listed folders nested in listed folders, nothing of the user's among them:
# every one goes, the deepest first (a folder is removed only once it is
# empty), in the order an evaluation lists them (runs/, data/ and plots/
# first, each run's folder later).
nested=$work/nested/out
marked_by_evaluation "$nested" runs/ data/ plots/ jobs.txt runs/r1.run data/r1/ data/r1/run.json data/r2/ \
  data/r2/frames.tsv plots/r1.png
for item in runs/r1.run data/r1/run.json data/r2/frames.tsv plots/r1.png jobs.txt; do
  write "$nested/$item" "an earlier evaluation's"
done
claim "$nested"
expect_taken "a folder with nested listed folders"
for item in runs data plots jobs.txt; do
  expect_no_file "$nested/$item" "a folder with nested listed folders"
done

# The default folder in the build tree, written before folders were marked:
# the outputs go by their names, the user's files stay.
default=$work/build/evaluate/report
write "$default/runs/old.run" "an earlier evaluation's"
write "$default/data/old/run.json" "an earlier evaluation's"
write "$default/runs/mine.txt" "the user's run notes"
claim "$default" 1
expect_taken "the default folder"
expect_no_file "$default/runs/old.run" "the default folder"
expect_no_file "$default/data" "the default folder"
expect_file "$default/runs/mine.txt" "the default folder" "the user's run notes"

# ---- Hostile folders ----
#
# Each case lays out the folder DIR (and a folder of a victim's, VICTIM, whose
# precious file must stay as it is), then says whether the claim takes the
# folder or refuses it (with a pattern of its message) and which files must
# still be there afterwards. A case returns 2 when it cannot be laid out as
# this user.

victim_text="precious"

# The mark is a link to a file elsewhere, say one planted in /tmp: no mark,
# and the file it names is not truncated.
case_mark_link() {
  ln -s "$2/precious" "$1/$mark"
  expect=refused pattern="did not write"
}
# The same, the link naming a file that does not exist yet: nothing is made.
case_mark_link_dangling() {
  ln -s "$2/made" "$1/$mark"
  expect=refused pattern="did not write" absent=("$2/made")
}
# Hidden files make a folder that is not empty.
case_hidden_only() {
  write "$1/.notes" "the user's hidden notes"
  expect=refused pattern="did not write" kept=("$1/.notes")
}
# A marked folder whose runs/ is a link to the victim's folder: refused, the
# victim's run stays.
case_runs_link() {
  marked_by_evaluation "$1" runs/ runs/old.run
  write "$2/old.run" "the victim's run"
  ln -s "$2" "$1/runs"
  expect=refused pattern="link" kept=("$2/old.run")
}
# jobs.txt is a link to the victim's file.
case_jobs_link() {
  marked_by_evaluation "$1" jobs.txt
  ln -s "$2/precious" "$1/jobs.txt"
  expect=refused pattern="link"
}
# The mark lists paths outside the folder, and a file reached through a
# linked folder: none of them is removed.
case_listed_escapes() {
  write "$2/run.json" "the victim's data"
  marked_by_evaluation "$1" data/
  printf '%s\n' "../victim/precious" "$2/precious" "runs/../../victim/precious" "data/r/run.json" "data/r/" \
    "runs/x.run" >> "$1/$mark"
  mkdir -p "$1/data" "$1/runs"
  ln -s "$2" "$1/data/r"
  ln -s "$2/precious" "$1/runs/x.run"
  expect=taken kept=("$2/run.json" "$1/data/r" "$1/runs/x.run")
}
# Another user's folder, marked: refused (its owner may plant links in it at
# any moment).
case_other_users_folder() {
  [ "$(id -u)" -eq 0 ] || return 2
  marked_by_evaluation "$1" runs/ runs/old.run
  write "$1/runs/old.run" "another user's run"
  chown -R nobody "$1"
  expect=refused pattern="another user" kept=("$1/runs/old.run")
}
# The mark of another user's, in a folder of one's own.
case_other_users_mark() {
  [ "$(id -u)" -eq 0 ] || return 2
  marked_by_evaluation "$1" runs/ runs/old.run
  write "$1/runs/old.run" "the user's run"
  chown nobody "$1/$mark"
  expect=refused pattern="did not write" kept=("$1/runs/old.run")
}

run_case() {
  local name=$1 root=$work/hostile/$name
  local dir=$root/out victim=$root/victim
  mkdir -p "$dir" "$victim"
  write "$victim/precious" "$victim_text"
  expect="" pattern="" kept=() absent=()
  "case_$name" "$dir" "$victim"
  if [ $? -eq 2 ]; then
    echo "skipped (needs root): $name"
    return
  fi
  claim "$dir"
  if [ "$expect" = refused ]; then
    expect_refused "$name" "$pattern"
  else
    expect_taken "$name"
  fi
  expect_file "$victim/precious" "$name" "$victim_text"
  local path
  for path in "${kept[@]}"; do expect_file "$path" "$name"; done
  for path in "${absent[@]}"; do expect_no_file "$path" "$name"; done
}

for name in mark_link mark_link_dangling hidden_only runs_link jobs_link listed_escapes other_users_folder \
  other_users_mark; do
  run_case "$name"
done

# A folder the user cannot list: refused, not taken for empty. Root lists
# every folder, so the claim runs as nobody on a folder of nobody's.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  unreadable=$(mktemp -d)
  chmod 755 "$unreadable"
  cp "$source_dir/tools/evaluate/output_folder.sh" "$unreadable/"
  write "$unreadable/out/runs/keep.run" "a file of the user's"
  chown -R nobody "$unreadable/out"
  chmod 300 "$unreadable/out"
  error=$(setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c \
    'source "$1" && claim_output_folder "$2"' claim "$unreadable/output_folder.sh" "$unreadable/out" 2>&1 >/dev/null)
  status=$?
  expect_refused "a folder that cannot be listed" "cannot be listed"
  expect_file "$unreadable/out/runs/keep.run" "a folder that cannot be listed" "a file of the user's"
  rm -rf "$unreadable"
else
  echo "skipped (needs root and setpriv): a folder that cannot be listed"
fi

# Listing an output refuses a path through a link or out of the folder.
listing=$work/listing
claim "$listing"
mkdir -p "$listing/data"
ln -s "$work" "$listing/data/linked"
for path in data/linked/run.json ../escape /absolute "runs/a b.run"; do
  if record "$listing" "$path"; then fail "record_outputs took $path"; fi
done
record "$listing" runs/slow-1-s10-x10-f0.9.run || fail "record_outputs refused a run's file"

# ---- The script ----

# Programs that must not run before the folder is judged: a refused folder
# reaches none of them.
stubs=$work/stubs
mkdir -p "$stubs"
for program in cmake apt-get sudo; do
  printf '#!/bin/sh\necho "%s ran" >> "%s/ran"\nexit 1\n' "$program" "$stubs" > "$stubs/$program"
  chmod +x "$stubs/$program"
done

# The script refuses the user's folder before it installs or builds anything
# (its build folder is never made).
output=$(PATH="$stubs:$PATH" ORBWEAVE_EVALUATE_BUILD_DIR=$work/no-build timeout 120 \
  "$source_dir/scripts/evaluate" --out "$foreign" 2>&1)
status=$?
if [ "$status" -eq 0 ] || ! [[ $output == *"did not write"* ]]; then
  fail "scripts/evaluate --out on a folder of the user's: status $status: $output"
fi
expect_file "$foreign/notes.txt" "scripts/evaluate --out" "the user's notes"
expect_file "$foreign/runs/keep.run" "scripts/evaluate --out" "a file of the user's"
expect_no_file "$work/no-build" "scripts/evaluate --out (its build folder)"
expect_no_file "$stubs/ran" "scripts/evaluate --out (a build or an installation)"

# A build folder of the user's named by ORBWEAVE_EVALUATE_BUILD_DIR: its
# report folder is judged like any other.
user_build=$work/user-build
write "$user_build/report/runs/keep.run" "a file of the user's"
write "$user_build/report/notes.txt" "the user's notes"
output=$(PATH="$stubs:$PATH" ORBWEAVE_EVALUATE_BUILD_DIR=$user_build timeout 120 "$source_dir/scripts/evaluate" 2>&1)
status=$?
if [ "$status" -eq 0 ] || ! [[ $output == *"did not write"* ]]; then
  fail "scripts/evaluate with a build folder of the user's: status $status: $output"
fi
expect_file "$user_build/report/runs/keep.run" "a build folder of the user's" "a file of the user's"
expect_file "$user_build/report/notes.txt" "a build folder of the user's" "the user's notes"
expect_no_file "$stubs/ran" "a build folder of the user's (a build or an installation)"

# --help says so.
help=$("$source_dir/scripts/evaluate" --help)
if [ $? -ne 0 ] || [[ $help != *"--out DIR takes a new or empty folder"* ]]; then
  fail "scripts/evaluate --help does not say which folders --out takes: $help"
fi

# ---- The runs ----

# OpenCV's photograph pairs' package only when a sequence of a pair plays:
# the graffiti's and the size sequences of the box and the graffiti.
packages() {
  bash -c 'source "$1" && shift && evaluation_packages "$@"' packages "$source_dir/tools/evaluate/jobs.sh" "$@" |
    tr '\n' ' '
}
for names in "slow sweep table" "floor0 floorwalk turned slope15"; do
  # shellcheck disable=SC2086
  [ "$(packages $names)" = "python3-matplotlib " ] || fail "the packages of $names: $(packages $names)"
done
for names in "floor0 graf2140noisy" "box512m346" "slow graffiti800m571"; do
  # shellcheck disable=SC2086
  [ "$(packages $names)" = "python3-matplotlib opencv-doc " ] || fail "the packages of $names: $(packages $names)"
done

# The script asks for the packages once the sequences are known: --sizes
# takes their names from the built evaluation tool, so the build comes
# first. A copy of the script, with an install-deps and an evaluation tool
# that say what they were asked, and a cmake that does nothing; the script
# then stops where it reads the sources of the sequences, which the copy
# lacks.
fake=$work/fake-root
mkdir -p "$fake/scripts" "$fake/tools/evaluate" "$work/fake-build/tools" "$work/fake-bin"
cp "$source_dir/scripts/evaluate" "$fake/scripts/"
cp "$source_dir/tools/evaluate/jobs.sh" "$source_dir/tools/evaluate/output_folder.sh" "$fake/tools/evaluate/"
asked=$work/asked
printf '#!/bin/sh\necho "install-deps $*" >> "%s"\n' "$asked" > "$fake/scripts/install-deps"
printf '#!/bin/sh\necho "evaluate $*" >> "%s"\n[ "$1" = sizes ] && echo box512m346,graffiti480m300\n' "$asked" \
  > "$work/fake-build/tools/evaluate"
printf '#!/bin/sh\nexit 0\n' > "$work/fake-bin/cmake"
chmod +x "$fake/scripts/install-deps" "$work/fake-build/tools/evaluate" "$work/fake-bin/cmake"
for options in "--sizes" "--sequences slow,table" "--graffiti"; do
  rm -f "$asked"
  # shellcheck disable=SC2086
  PATH="$work/fake-bin:$PATH" ORBWEAVE_EVALUATE_BUILD_DIR=$work/fake-build timeout 120 \
    "$fake/scripts/evaluate" $options --out "$work/fake-out-${options// /}" >/dev/null 2>&1
  # (Besides the build's packages, asked without arguments.)
  case $options in
    --sizes) expected=$'evaluate sizes\ninstall-deps python3-matplotlib opencv-doc' ;;
    --graffiti) expected="install-deps python3-matplotlib opencv-doc" ;;
    *) expected="install-deps python3-matplotlib" ;;
  esac
  got=$(grep -v '^install-deps $' "$asked" 2>/dev/null)
  [ "$got" = "$expected" ] || fail "scripts/evaluate $options asked
$got
expected
$expected"
done

# A run's options stay whole words, a model in a build folder with blanks
# too, and jobs.txt gives them back.
jobs=$(bash -c '
  source "$1"
  host_options=(--busy --pace 2)
  add_job floor25-1 floor25-1-x10-f0.9 "" "/tmp/my build/target models/photo x10-800.model" 0.9
  add_job slow-1 slow-1-s10 10 "" ""
  job_options_of 0
  printf "<%s>" "${job_options[@]}"
  echo
  job_options_of 1
  printf "<%s>" "${job_options[@]}"
  echo
  write_jobs_file "$2"
  while IFS= read -r line; do
    eval "words=($line)"
    printf "<%s>" "${words[@]}"
    echo
  done < "$2"' jobs "$source_dir/tools/evaluate/jobs.sh" "$work/jobs.txt")
expected="<--busy><--pace><2><--model></tmp/my build/target models/photo x10-800.model><--focal-scale><0.9>
<--busy><--pace><2><--start><10>
<floor25-1><floor25-1-x10-f0.9><--busy><--pace><2><--model></tmp/my build/target models/photo x10-800.model><--focal-scale><0.9>
<slow-1><slow-1-s10><--busy><--pace><2><--start><10>"
[ "$jobs" = "$expected" ] || fail "the runs' options: got
$jobs
expected
$expected"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
rm -rf "$work"
echo "scripts/evaluate writes only into folders of its own"
