#!/usr/bin/env bash
# Builds a folder of real documents from the text that this machine carries:
# the licences, the packages' copyright files, READMEs and change logs, and man
# pages, as plain files, plus Word, OpenDocument and PDF copies of some of them
# made by LibreOffice headless (when soffice is installed). The folder is laid
# out as a home: DIR/Documents/... . About 4,900 files with the defaults.
#
#   bench/make_real_docs.sh DIR [TEXT_FILES] [COPIES_PER_TYPE]
#
# An existing DIR/Documents is left as it is (delete it to build anew).
set -euo pipefail

dir=${1:?usage: make_real_docs.sh DIR [TEXT_FILES] [COPIES_PER_TYPE]}
n_text=${2:-3500}
n_copies=${3:-450}
docs="$dir/Documents"
if [[ -d "$docs" ]]; then
  echo "$docs exists; leaving it as it is"
  exit 0
fi
mkdir -p "$docs/licenses" "$docs/software" "$docs/manuals" "$docs/office"

# Plain text is indexed by its extension: README, copyright, ls.1 become .txt files.
txt_name() {
  case "$1" in *.txt|*.md) echo "$1" ;; *) echo "$1.txt" ;; esac
}

# The plain files, in a fixed order so that two runs build the same folder.
count=0
add() {  # add SOURCE TARGET: copies (or unpacks .gz) one file, named .txt unless .md
  [[ $count -ge $n_text ]] && return 0
  set -- "$1" "$(txt_name "$2")"
  mkdir -p "$(dirname "$2")"
  if [[ "$1" == *.gz ]]; then zcat -- "$1" >"$2" 2>/dev/null || { rm -f "$2"; return 0; }
  else cp -- "$1" "$2" 2>/dev/null || return 0; fi
  count=$((count + 1))
}
for f in /usr/share/common-licenses/*; do
  [[ -f "$f" ]] && add "$f" "$docs/licenses/$(basename "$f")"
done
# Copyright files, then READMEs and text files, then change logs, then man pages.
while IFS= read -r f; do
  pkg=$(basename "$(dirname "$f")")
  add "$f" "$docs/software/$pkg/copyright"
done < <(find /usr/share/doc -mindepth 2 -maxdepth 2 -type f -name copyright | LC_ALL=C sort | head -n 1100)
while IFS= read -r f; do
  rel=${f#/usr/share/doc/}
  add "$f" "$docs/software/${rel%.gz}"
done < <(find /usr/share/doc -type f \( -name 'README*' -o -name '*.txt' -o -name '*.md' -o -name 'NEWS*' \) \
           -size -400k | LC_ALL=C sort | head -n 1000)
while IFS= read -r f; do
  rel=${f#/usr/share/doc/}
  add "$f" "$docs/software/${rel%.gz}"
done < <(find /usr/share/doc -mindepth 2 -maxdepth 2 -type f -name 'changelog*.gz' -size -300k | LC_ALL=C sort | head -n 700)
while IFS= read -r f; do
  name=$(basename "$f" .gz)
  add "$f" "$docs/manuals/$name"
done < <(find /usr/share/man/man1 /usr/share/man/man3 /usr/share/man/man5 /usr/share/man/man8 -type f -name '*.gz' \
           2>/dev/null | LC_ALL=C sort)
echo "plain files: $count"

# Office and PDF copies of text files of 2 to 60 KB, COPIES_PER_TYPE of each type.
if ! command -v soffice >/dev/null 2>&1; then
  echo "soffice is not installed: no Office or PDF copies (scripts/install-deps.sh --bench installs it)"
  exit 0
fi
stage="$dir/.stage"
rm -rf "$stage"
mkdir -p "$stage/docx" "$stage/odt" "$stage/pdf"
i=0
while IFS= read -r f; do
  type=$(( i % 3 ))
  case $type in 0) t=docx ;; 1) t=odt ;; 2) t=pdf ;; esac
  base=$(echo "${f#$docs/}" | tr '/ ' '__')
  cp -- "$f" "$stage/$t/${base%.txt}.txt"
  i=$((i + 1))
  [[ $i -ge $((n_copies * 3)) ]] && break
done < <(find "$docs/software" "$docs/licenses" -type f -size +2k -size -60k | LC_ALL=C sort)
profile="$dir/.soffice-profile"
for t in docx odt pdf; do
  case $t in
    docx) filter='docx:MS Word 2007 XML' ;;
    odt) filter='odt' ;;
    pdf) filter='pdf:writer_pdf_Export' ;;
  esac
  mkdir -p "$docs/office/$t"
  # Batches of 100 files per LibreOffice run.
  find "$stage/$t" -type f -name '*.txt' -print0 | LC_ALL=C sort -z |
    xargs -0 -n 100 timeout 1800 soffice -env:UserInstallation="file://$profile" --headless \
      --infilter='Text (encoded):UTF8,LF,,,' --convert-to "$filter" --outdir "$docs/office/$t" >/dev/null 2>&1 || true
  echo "$t copies: $(find "$docs/office/$t" -type f | wc -l)"
done
rm -rf "$stage" "$profile"
echo "files: $(find "$docs" -type f | wc -l) in $docs"
