/* mysql_port(): the TCP port of this server instance, as an integer.
 *
 * A MariaDB user-defined function loaded by every instance the dovrix adapter
 * starts. A UDF cannot read server variables, so the adapter hands the port
 * over in the environment before it execs the server; the value is read once
 * per statement in the init function. */
#include <errno.h>
/* mysql.h declares the client library's variable `mysql_port`, whose name the
 * function needs: rename that declaration out of the way. */
#define mysql_port dovrix_client_mysql_port
#include <mysql.h>
#undef mysql_port
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

my_bool mysql_port_init(UDF_INIT* initid, UDF_ARGS* args, char* message);
long long mysql_port(UDF_INIT* initid, UDF_ARGS* args, unsigned char* is_null,
                     unsigned char* error);

/* MYSQL_ERRMSG_SIZE bounds `message`; every text here is far shorter. */
static void set_message(char* message, const char* text) {
  strncpy(message, text, MYSQL_ERRMSG_SIZE - 1);
  message[MYSQL_ERRMSG_SIZE - 1] = '\0';
}

my_bool mysql_port_init(UDF_INIT* initid, UDF_ARGS* args, char* message) {
  if (args->arg_count != 0) {
    set_message(message, "mysql_port() takes no arguments");
    return 1;
  }
  const char* text = getenv("DOVRIX_MARIADB_PORT");
  char* end = NULL;
  errno = 0;
  long port = text != NULL ? strtol(text, &end, 10) : 0;
  if (text == NULL || *text == '\0' || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
    set_message(message, "mysql_port(): this server was not started with a TCP port");
    return 1;
  }
  initid->ptr = (char*)(intptr_t)port;
  initid->maybe_null = 0;
  initid->const_item = 1;
  return 0;
}

long long mysql_port(UDF_INIT* initid, UDF_ARGS* args, unsigned char* is_null,
                     unsigned char* error) {
  (void)args;
  (void)is_null;
  (void)error;
  return (long long)(intptr_t)initid->ptr;
}
