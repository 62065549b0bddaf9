#!/usr/bin/env bash
# The README's second package line, the packages the tests use, names the
# same packages as .ci/run's want_for_tests lines, which CI installs, and its
# first line every package .ci/run wants for the build:
#   readme_packages.sh SOURCE-DIR
set -euo pipefail
cd "$1"
readme=$(awk '/^```/ { inside = !inside; next } inside && /^apt-get install -y valgrind / { print; exit }' README.md)
[[ -n $readme ]] || { echo "README.md has no line 'apt-get install -y valgrind ...'" >&2; exit 1; }
readme=$(tr ' ' '\n' <<<"${readme#apt-get install -y }" | grep -v '^$' | LC_ALL=C sort)
ci=$(sed -n 's/^want_for_tests \([^ ]*\) .*/\1/p' .ci/run | LC_ALL=C sort)
[[ -n $ci ]] || { echo ".ci/run has no want_for_tests line" >&2; exit 1; }
if [[ $readme != "$ci" ]]; then
    echo "the README's test packages and .ci/run's differ (< README, > .ci/run):" >&2
    diff <(echo "$readme") <(echo "$ci") >&2 || true
    exit 1
fi
# and the first line, what the build needs, holds every package .ci/run
# wants for the build (its want lines before the tests' ones)
build_line=$(awk '/^```/ { inside = !inside; next } inside && /^apt-get update && apt-get install -y / { print; exit }' README.md)
[[ -n $build_line ]] || { echo "README.md has no line 'apt-get update && apt-get install -y ...'" >&2; exit 1; }
build_line=" ${build_line#apt-get update && apt-get install -y } "
build=$(sed -n '/^want_for_tests()/q; s/^want \([^ ]*\) .*/\1/p' .ci/run)
[[ -n $build ]] || { echo ".ci/run has no want line for the build" >&2; exit 1; }
for package in $build; do
    [[ $build_line == *" $package "* ]] ||
        { echo "the README's first package line lacks $package, which .ci/run installs for the build" >&2; exit 1; }
done
echo "README and .ci/run name the same $(wc -l <<<"$ci") test packages, and the README all $(wc -w <<<"$build") of the build's"

