# Lookup time against database size, from the scale.dat that report.py
# writes; bench/measure.sh runs it as
#   gnuplot -e "datafile='...'; outfile='...'" bench/plot.gp
if (!exists("datafile")) datafile = "scale.dat"
if (!exists("outfile")) outfile = "lookup_scale.svg"
set terminal svg size 760,480 dynamic enhanced font "sans,12" background "white"
set output outfile
set title "getservbyname\\_r: time per lookup against database size"
set xlabel "entries in the services file"
set ylabel "time per lookup"
set logscale xy
set format x "10^{%L}"
set ytics ("10 ns" 1e1, "100 ns" 1e2, "1 µs" 1e3, "10 µs" 1e4, \
           "100 µs" 1e5, "1 ms" 1e6, "10 ms" 1e7, "100 ms" 1e8, "1 s" 1e9)
set grid xtics ytics mytics
set key top left box opaque
set xrange [200:1.5e6]
set yrange [10:3e9]
set datafile missing "?"
plot datafile using 1:5 with linespoints lw 2 pt 7 title "host C library, hit on the last entry", \
     datafile using 1:8 with linespoints lw 2 pt 4 title "host C library, hit on the first entry", \
     datafile using 1:4 with linespoints lw 2 pt 5 title "text form, kept open: hit on the last entry", \
     datafile using 1:3 with linespoints lw 2 pt 9 title "compiled form, opened per call: hit", \
     datafile using 1:7 with linespoints lw 2 pt 13 title "compiled form, a fresh state per lookup: hit", \
     datafile using 1:2 with linespoints lw 2 pt 11 title "compiled form, kept open: hit", \
     datafile using 1:6 with linespoints lw 1 dt 2 pt 6 title "std::unordered\\_map: hit (the floor)"
