#pragma once
// Between the Windows platform files: attaching to or leaving a console empties the process's
// table of control handlers, so whoever does it puts the shield's handler back afterwards.
namespace korvo {

void reinstallInterruptHandler();

}  // namespace korvo
