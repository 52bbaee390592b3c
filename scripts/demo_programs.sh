# shellcheck shell=bash
# The programs scripts/demo runs from a build tree, as the targets that build them; sourced
# by scripts/demo (which builds these targets) and scripts/check_demo (which builds nothing).
demo_targets=(VelmoroInstaller velmoro-reg velmoro-sdk-client velmoro-install-stage)

# require_demo_programs WHO BUILD_DIR: returns when BUILD_DIR holds every program; else says
# in one line which it lacks and how to build them, and exits 2. Called before a run makes
# anything, so a partly built tree (README's first target builds only files_test) leaves no
# machine root or work folder behind.
require_demo_programs() {
  local who=$1 build=$2 target file lacking=() lacking_files=()
  for target in "${demo_targets[@]}"; do
    file=$target
    [ "$target" = VelmoroInstaller ] && file=VelmoroInstaller.exe
    if ! [ -f "$build/$file" ] || ! [ -x "$build/$file" ]; then
      lacking+=("$target")
      lacking_files+=("$file")
    fi
  done
  ((${#lacking[@]})) || return 0
  echo "$who: $build lacks ${lacking_files[*]}; build them with: cmake --build $(printf %q "$build") --target ${lacking[*]}" >&2
  exit 2
}
