// A program outside the kit: builds a message and prints its JSON.
#include <zulta/DataMessage.h>

#include <cstdio>

int main() {
    tevaku::DataMessage msg;
    msg.setString("greeting", "hello");
    msg.setInt("count", 3);
    std::string json = msg.toJSON();
    std::printf("%s\n", json.c_str());
    return json.find("\"greeting\"") != std::string::npos ? 0 : 1;
}
