@echo off
setlocal EnableExtensions DisableDelayedExpansion
rem Runs from the folder this file lies in, whatever folder it was started from (a share included).
pushd "%~dp0"
"%~dp0bin\korvo-manager.exe" %*
set "KORVO_EXIT=%ERRORLEVEL%"
popd
rem A double-clicked window would close with the menu; keep it open to read the last messages.
echo.
pause
endlocal & exit /b %KORVO_EXIT%
