// Documents shared by the XML benchmarks: subscription setups of a component
// (filters, retrieves, posts and signals with attributes, texts with entity
// references, a comment), grown to at least `minBytes`.
#ifndef ZULTA_BENCH_XML_DOCS_H
#define ZULTA_BENCH_XML_DOCS_H

#include <cstddef>
#include <string>

inline std::string SubscriptionDoc(size_t minBytes) {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<setup name=\"Tracker\">\n";
    s += "  <!-- subscriptions of the tracker component -->\n";
    int i = 0;
    while (s.size() < minBytes) {
        s += "  <filter name=\"input" + std::to_string(i) +
             "\" type=\"Sensor.Reading.Position\" context=\"Lab.Room" + std::to_string(i % 7) +
             "\" tag=\"" + std::to_string(i) + "\">\n";
        s += "    <retrieve name=\"history\" count=\"10\" maxage=\"5000\" key=\"pos\"/>\n";
        s += "    <post name=\"out\" type=\"Tracker.Output\" ttl=\"1000\">x &lt; 5 &amp;&amp; y "
             "&gt; 2</post>\n";
        s += "    <signal name=\"ready\" to=\"Monitor\"/>\n";
        s += "  </filter>\n";
        i++;
    }
    s += "</setup>\n";
    return s;
}

#endif
