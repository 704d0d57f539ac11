// SPDX-License-Identifier: MIT
// The program keeps only standard input, output and error.
#pragma once

// Closes every descriptor above standard error that the program was started
// with. A web server that starts programs from several threads at once
// (Apache's mod_cgi under a threaded MPM) hands each one the pipes of the
// requests started beside it; a program that held them would keep those
// requests' answers from ending until it ended itself.
void close_inherited_descriptors();
