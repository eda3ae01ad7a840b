# Sourced: a Wine prefix of the build directory's own, with a warm, persistent wineserver.
# Wine's background processes must not inherit our pipes, or whoever reads them waits forever.
export WINEPREFIX=${WINEPREFIX:-$1/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=${LANG:-C.UTF-8}
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
