"""Parses Prometheus text (a file, or standard input) with prometheus_client's
own parser and prints one line per sample, sorted:
    name{label="value",...} value
with the labels in name order and values as Python writes them.  Fails
(exit 1) when the text does not parse, a family lacks its HELP text or is
not a gauge, or a family name appears twice."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = open(sys.argv[1]).read() if len(sys.argv) > 1 else sys.stdin.read()
    seen = set()
    lines = []
    for family in text_string_to_metric_families(text):
        if family.name in seen:
            sys.exit("family %s twice" % family.name)
        seen.add(family.name)
        if family.type != "gauge" or not family.documentation:
            sys.exit("family %s: type %s, help %r"
                     % (family.name, family.type, family.documentation))
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v)
                              for k, v in sorted(sample.labels.items()))
            lines.append("%s{%s} %r" % (sample.name, labels, sample.value))
    print("families %d" % len(seen))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
