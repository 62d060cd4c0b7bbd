#!/usr/bin/env perl
# Writes src/zav_core/unicode_tables.inc, the Unicode data that
# zav_core::utf8 needs, from this Perl's own Unicode database:
#   - k_lower_runs: code points whose lower-case form is one code point at a
#     fixed distance, in runs of every code point or every second one (the one
#     code point that lower-cases to two, U+0130, is handled in the code);
#   - k_alnum_ranges: the code points that are Alphabetic or numeric (Nd, Nl, No).
# Run from the repository's root: perl scripts/unicode_tables.pl
use strict;
use warnings;
use feature 'unicode_strings';
use Unicode::UCD;

my @runs;    # [first, last, delta, stride]
my @ranges;  # [first, last]
for my $cp (0 .. 0x10FFFF) {
  next if $cp >= 0xD800 && $cp <= 0xDFFF;
  my $c = chr($cp);
  if ($c =~ /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/) {
    if (@ranges && $ranges[-1][1] == $cp - 1) {
      $ranges[-1][1] = $cp;
    } else {
      push @ranges, [$cp, $cp];
    }
  }
  my $lower = lc $c;
  next if $lower eq $c || length($lower) != 1;
  my $delta = ord($lower) - $cp;
  if (@runs) {
    my ($first, $last, $d, $stride) = @{$runs[-1]};
    my $step = $cp - $last;
    if ($d == $delta && ($step == 1 || $step == 2) && ($stride == 0 || $stride == $step)) {
      $runs[-1] = [$first, $cp, $d, $step];
      next;
    }
  }
  push @runs, [$cp, $cp, $delta, 0];
}

open(my $out, '>', 'src/zav_core/unicode_tables.inc') or die "open: $!";
printf $out "// Made by scripts/unicode_tables.pl from Unicode %s; do not edit.\n\n",
  Unicode::UCD::UnicodeVersion();
print $out "constexpr LowerRun k_lower_runs[] = {\n";
for my $r (@runs) {
  my ($first, $last, $delta, $stride) = @$r;
  printf $out "    {0x%04X, 0x%04X, %d, %d},\n", $first, $last, $delta, $stride || 1;
}
print $out "};\n\nconstexpr CodeRange k_alnum_ranges[] = {\n";
for my $r (@ranges) {
  printf $out "    {0x%04X, 0x%04X},\n", @$r;
}
print $out "};\n";
close $out;
