@echo off
rem Runs from the folder this file lies in, whatever folder it was started from (a share included).
rem A double-clicked window would close with the menu; the pause keeps it open to read the last messages.
rem The body is one block that ends in exit /b: cmd reads a block whole before running it, so an
rem update that replaces this file while the menu is open never has cmd read on at a stale offset.
(
  setlocal EnableExtensions DisableDelayedExpansion
  pushd "%~dp0"
  "%~dp0bin\korvo-manager.exe" %*
  call set "KORVO_EXIT=%%ERRORLEVEL%%"
  popd
  echo.
  pause
  setlocal EnableDelayedExpansion
  exit /b !KORVO_EXIT!
)
