// The peer of the access host in bench_nahost_launch: a minimal WebKitGTK
// browser started as the handler of its own scheme with a link of the same
// form as a q9-vpn link (server, port, protocol, sid, resourcename and
// resourcetype in the query). It opens one window with a web view, gives it
// the session cookie and loads the gateway's resource page, as a browser
// asked to show that page would; it runs until it is ended.
//
// The gateway's certificate is taken when it verifies against the CA file
// that SSL_CERT_FILE names (the engine's own store does not know that CA),
// the same decision a browser with that CA in its store makes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

struct Peer {
  WebKitWebView* view = nullptr;
  std::string page;
  GTlsDatabase* trusted = nullptr;
};

std::map<std::string, std::string> Query(const std::string& link) {
  std::map<std::string, std::string> items;
  const std::size_t mark = link.find('?');
  if (mark == std::string::npos) return items;
  GHashTable* table = g_uri_parse_params(link.c_str() + mark + 1, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!table) return items;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &key, &value))
    items[static_cast<const char*>(key)] = static_cast<const char*>(value);
  g_hash_table_unref(table);
  return items;
}

gboolean OnTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                     gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
  GTlsCertificateFlags errors =
      peer->trusted ? g_tls_database_verify_chain(peer->trusted, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr)
                    : G_TLS_CERTIFICATE_UNKNOWN_CA;
  g_object_unref(identity);
  if (errors != 0) return FALSE;  // the engine's error page
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}

void OnCookieSet(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
  webkit_web_view_load_uri(peer->view, peer->page.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LINK\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  std::map<std::string, std::string> q = Query(argv[1]);
  const std::string protocol = q["protocol"], server = q["server"], port = q["port"];
  if (server.empty() || q["sid"].empty()) return 2;
  Peer peer;
  peer.page = protocol + "://" + server + ":" + port + "/vdesk/resource_all_info.eui?resourcename=" +
              q["resourcename"] + "&resourcetype=" + q["resourcetype"];
  if (const char* ca = std::getenv("SSL_CERT_FILE")) peer.trusted = g_tls_file_database_new(ca, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  peer.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(peer.view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), &peer);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(peer.view));
  gtk_widget_show_all(window);

  // The page is asked for once the session cookie is in the store.
  SoupCookie* cookie = soup_cookie_new("DUROdiredo", q["sid"].c_str(), server.c_str(), "/", -1);
  soup_cookie_set_secure(cookie, protocol == "https");
  webkit_cookie_manager_add_cookie(webkit_web_context_get_cookie_manager(context), cookie, nullptr, OnCookieSet, &peer);
  soup_cookie_free(cookie);
  gtk_main();
  if (peer.trusted) g_object_unref(peer.trusted);
  return 0;
}
