// The one run of the program, from the banner to the closing messages.
#pragma once

// Runs the dialogue and the conversion on the machine that boot_machine()
// set up, and returns the exit status: 0 after a completed run or a cancel,
// 1 after an error or an abort.
int run_program();
