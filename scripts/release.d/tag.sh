# The release's annotated tag v<release>, shared by scripts/release and its tests (sourced, not
# run). A tag names one commit for good: a tag of that name on another commit, or a lightweight
# one (which records no tagger and no date), stops the release before anything is built, and the
# tag is made only once the release has succeeded, so a failed release leaves none behind.
#
#   release_tag_check RELEASE COMMIT   fails unless v<RELEASE> is absent or an annotated tag of COMMIT
#   release_tag_make RELEASE COMMIT    makes the annotated tag v<RELEASE> on COMMIT if it is absent

release_tag_check() {  # release_tag_check RELEASE COMMIT
  local tag=v$1 commit=$2 object type tagged
  object=$(git rev-parse -q --verify "refs/tags/$tag") || { release_tag_state=absent; return 0; }
  type=$(git cat-file -t "$object")
  tagged=$(git rev-parse "$tag^{commit}")
  if [ "$tagged" != "$commit" ]; then
    fail "tag $tag is on commit $tagged, not on $commit: release $1 was made from another commit (check out $tag, or give another --release)"
  fi
  [ "$type" = tag ] ||
    fail "tag $tag is a lightweight tag; a release needs an annotated one (git tag -d $tag, then run again to have it made)"
  release_tag_state=present
}

release_tag_make() {  # release_tag_make RELEASE COMMIT
  local tag=v$1
  release_tag_check "$1" "$2"
  [ "$release_tag_state" = absent ] || return 0
  git tag -a -m "Korvel Setup release $1" "$tag" "$2" ||
    fail "could not make the tag $tag (git needs user.name and user.email to make an annotated tag)"
  echo "release: made the annotated tag $tag on $2; publish it with: git push origin $tag"
}
