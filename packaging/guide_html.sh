#!/bin/sh
# guide_html.sh GUIDE.md PAGE.html: the operator's guide as one standalone
# HTML page (pandoc), its tables drawn, for a cabinet without a Markdown viewer.
set -eu
pandoc --standalone --metadata title="kivio: the operator's guide" --from gfm --to html5 --output "$2" "$1"
