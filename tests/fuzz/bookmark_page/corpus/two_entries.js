var _QZ_title = "x";
var _QZ_bookmarks_list = [{"id":1 ,"type":2 ,"url":"https://a","description":"d","user_name":"u"},{"id":2 ,"type":1 ,"url":"b","description":"","user_name":""}];
