# SPDX-License-Identifier: MIT
"""What the project's Python checks, benchmarks and virtual board share:
failing with one message (failure), the programs and modules a script needs
(needs), free loopback ports (ports), starting and ending processes
(processes), HTTP on loopback (http), the servers they start there
(servers) and waiting with a bound (waiting). Imported, never run; a script
puts this package's folder on sys.path, without bytecode."""
